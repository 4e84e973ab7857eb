import monoLatin from '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2?url';
import monoLatinExt from '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2?url';
import monoCyrillic from '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-cyrillic-wght-normal.woff2?url';
import monoGreek from '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-greek-wght-normal.woff2?url';
import monoVietnamese from '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-vietnamese-wght-normal.woff2?url';
import outfitLatin from '@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2?url';
import outfitLatinExt from '@fontsource-variable/outfit/files/outfit-latin-ext-wght-normal.woff2?url';
import instrumentLatin from '@fontsource-variable/instrument-sans/files/instrument-sans-latin-wght-normal.woff2?url';
import instrumentLatinExt from '@fontsource-variable/instrument-sans/files/instrument-sans-latin-ext-wght-normal.woff2?url';

/*
 * The page's three variable families, limited to the subsets it ships. They are declared here
 * rather than in the stylesheet so that the page can load them all before its stylesheet
 * applies: for every size and weight in use, a face that is still to load (even one whose
 * range the text never needs) makes the web view look up a stand-in among the system's fonts,
 * and those look-ups cost it far more than the nine small files.
 */

const LATIN = 'U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD';
const LATIN_EXT =
  'U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF';
const CYRILLIC = 'U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116';
const GREEK = 'U+0370-0377,U+037A-037F,U+0384-038A,U+038C,U+038E-03A1,U+03A3-03FF';
const VIETNAMESE = 'U+0102-0103,U+0110-0111,U+0128-0129,U+0168-0169,U+01A0-01A1,U+01AF-01B0,U+0300-0301,U+0303-0304,U+0308-0309,U+0323,U+0329,U+1EA0-1EF9,U+20AB';

const MONO = 'JetBrains Mono Variable';
const OUTFIT = 'Outfit Variable';
const INSTRUMENT = 'Instrument Sans Variable';

/** Family, file, weight range, unicode range. */
const FACES: [family: string, url: string, weight: string, range: string][] = [
  [MONO, monoLatin, '100 800', LATIN],
  [MONO, monoLatinExt, '100 800', LATIN_EXT],
  [MONO, monoCyrillic, '100 800', CYRILLIC],
  [MONO, monoGreek, '100 800', GREEK],
  [MONO, monoVietnamese, '100 800', VIETNAMESE],
  [OUTFIT, outfitLatin, '100 900', LATIN],
  [OUTFIT, outfitLatinExt, '100 900', LATIN_EXT],
  [INSTRUMENT, instrumentLatin, '400 700', LATIN],
  [INSTRUMENT, instrumentLatinExt, '400 700', LATIN_EXT],
];

/**
 * Declares the faces and loads them all. Resolves when they have loaded or failed, at the
 * latest after `limit` ms: a face that is slow to come is swapped in when it comes.
 */
export function loadFonts(limit: number): Promise<void> {
  const loads = FACES.map(([family, url, weight, unicodeRange]) => {
    const face = new FontFace(family, `url(${url}) format('woff2-variations')`, { weight, unicodeRange, display: 'swap', style: 'normal' });
    document.fonts.add(face);
    return face.load().catch(() => undefined);
  });
  return Promise.race([Promise.all(loads).then(() => undefined), new Promise<void>((resolve) => setTimeout(resolve, limit))]);
}

import { commands, type HardwareReport, type Outcome } from './api';
import { loadFonts } from './fonts';

/*
 * What the first screen waits for, asked for before anything else of the page's script runs:
 * this module is the first the page imports, so the core and the web view work on these while
 * the other modules set themselves up.
 */

/** How long the first screen waits for its report before it is shown without it (ms). */
const FIRST_REPORT_WAIT_MS = 250;
/** How long it waits for the web fonts before it is shown in the fallback fonts (ms). */
const FONTS_WAIT_MS = 150;

export interface FirstScreenInputs {
  /** The answer of `detect_hardware`. */
  hardware: Promise<Outcome<HardwareReport>>;
  /** Resolves with the report, or without it once the first screen has waited long enough. */
  reportOrLater: Promise<unknown>;
  /** Resolves once the web fonts have loaded, or once the first screen has waited long enough. */
  fonts: Promise<void>;
}

function ask(): FirstScreenInputs {
  const hardware = commands.detect_hardware();
  return {
    hardware,
    reportOrLater: Promise.race([hardware, new Promise((resolve) => setTimeout(resolve, FIRST_REPORT_WAIT_MS))]),
    fonts: loadFonts(FONTS_WAIT_MS),
  };
}

/** Null when the page has no frame to show a screen in. */
export const firstScreen: FirstScreenInputs | null = document.getElementById('app') ? ask() : null;

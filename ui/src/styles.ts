import './styles.css';

/**
 * The page's stylesheet, once it has loaded. The build marks its link for print, so that it
 * does not hold back the first paint (the window paints its frame from the page's markup and
 * inline style); `switchStylesOn` applies it. Without such a link (a development server injects
 * the styles itself) there is nothing to wait for and the result is null.
 */
export async function stylesheetLoaded(): Promise<HTMLLinkElement | null> {
  const link = document.querySelector<HTMLLinkElement>('link[rel=stylesheet][data-deferred]');
  if (!link) return null;
  if (!link.sheet) {
    // A load that failed before this ran leaves no event to wait for: the wait is bounded.
    await new Promise<void>((resolve) => {
      link.addEventListener('load', () => resolve(), { once: true });
      link.addEventListener('error', () => resolve(), { once: true });
      setTimeout(resolve, 3000);
    });
  }
  return link;
}

/** Applies the stylesheet that `stylesheetLoaded` waited for. */
export function switchStylesOn(link: HTMLLinkElement | null): void {
  if (!link) return;
  // The loaded sheet's own media list is switched: changing the link's attribute would make
  // the web view fetch the stylesheet again before it applies.
  if (link.sheet) link.sheet.media.mediaText = 'all';
  else link.media = 'all';
}

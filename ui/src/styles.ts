import './fonts.css';
import './styles.css';

/**
 * Switches the page's stylesheet on. The build marks its link for print, so that it does not
 * hold back the first paint (the window paints its frame from the page's markup and inline
 * style); the screens are built once it applies. Without such a link (a development server
 * injects the styles itself) there is nothing to wait for.
 */
export async function installStyles(): Promise<void> {
  const link = document.querySelector<HTMLLinkElement>('link[rel=stylesheet][data-deferred]');
  if (!link) return;
  if (!link.sheet) {
    // A load that failed before this ran leaves no event to wait for: the wait is bounded.
    await new Promise<void>((resolve) => {
      link.addEventListener('load', () => resolve(), { once: true });
      link.addEventListener('error', () => resolve(), { once: true });
      setTimeout(resolve, 3000);
    });
  }
  // The loaded sheet's own media list is switched: changing the link's attribute would make
  // the web view fetch the stylesheet again before it applies.
  if (link.sheet) link.sheet.media.mediaText = 'all';
  else link.media = 'all';
}

/**
 * The answers of one kind of request (a list, say) kept in order. The core answers some of
 * them from its blocking pool, so an answer to an earlier request can arrive after the answer to
 * a later one (the list asked for at the end of a reply after the list a rename answered): the
 * earlier one is then stale and is dropped, never shown over the newer one.
 */
export class Latest {
  private issued = 0;
  private shown = 0;

  /**
   * Marks a request as sent now (call it when the request is sent). The function it returns,
   * called once its answer has come, tells whether that answer may be shown: true unless the
   * answer to a later request was shown first, in which case it is stale. A true makes it the
   * newest shown.
   */
  begin(): () => boolean {
    const ticket = ++this.issued;
    return () => {
      if (ticket < this.shown) return false;
      this.shown = ticket;
      return true;
    };
  }

  /** The answer of `request` (sent just now), or null when it came stale. */
  async take<T>(request: Promise<T>): Promise<T | null> {
    const fresh = this.begin();
    const answer = await request;
    return fresh() ? answer : null;
  }
}

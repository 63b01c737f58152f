/* A shared object linked for 4 KB pages: the page alignment check must
 * refuse it. */
int page_align_probe(int x) { return x + 1; }

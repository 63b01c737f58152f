// Where a text is cut to fit a field: never inside a UTF-8 character, so a
// cut name or identity text is still a sequence of whole characters.
#ifndef QD_CODEC_TEXT_CUT_H
#define QD_CODEC_TEXT_CUT_H

#include <stddef.h>

// The length of pszText (not null) when it holds at most lLimit bytes;
// otherwise lLimit, moved back to the start of a UTF-8 character that byte
// lLimit continues (at most three bytes back: text that is not UTF-8 there
// is cut at lLimit). Reads at most lLimit + 1 bytes.
size_t qd_text_cut(const char *pszText, size_t lLimit);

#endif  // QD_CODEC_TEXT_CUT_H

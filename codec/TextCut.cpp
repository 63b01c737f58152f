// Cutting texts to their fields on a UTF-8 character boundary.
#include "codec/qd_text_cut.h"

#include <string.h>

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t qd_text_cut(const char *pszText, size_t lLimit) {
    const size_t length = strnlen(pszText, lLimit + 1);
    if (length <= lLimit) return length;
    // Byte lLimit is the first one dropped: when it continues a character,
    // that character's lead byte and what follows it go too.
    size_t cut = lLimit;
    while (cut > 0 && lLimit - cut < 3 && IsContinuation(pszText[cut])) --cut;
    return (static_cast<unsigned char>(pszText[cut]) & 0xC0) == 0xC0 ? cut : lLimit;
}

#include "Platform/Text/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace platform {
namespace {

// The offset in UTF-16 units after `count` characters, or the text's length when it has fewer.
int32_t boundaryAfter(const icu::UnicodeString& text, size_t count, size_t* counted) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    size_t seen = 0;
    int32_t end = text.length();
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(text);
        int32_t position = iterator->first();
        while (seen < count) {
            const int32_t next = iterator->next();
            if (next == icu::BreakIterator::DONE) break;
            position = next;
            ++seen;
        }
        if (seen == count) end = position;
    } else {
        // Without break rules fall back to code points, which never splits a code point.
        end = 0;
        while (seen < count && end < text.length()) {
            end = text.moveIndex32(end, 1);
            ++seen;
        }
    }
    if (counted != nullptr) *counted = seen;
    return end;
}

}  // namespace

std::string Graphemes::prefix(std::string_view utf8, size_t count) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    const int32_t end = boundaryAfter(text, count, nullptr);
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

size_t Graphemes::count(std::string_view utf8) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    size_t counted = 0;
    boundaryAfter(text, SIZE_MAX, &counted);
    return counted;
}

}  // namespace platform

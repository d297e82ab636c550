#include "gmime_init.hpp"

#include <gmime/gmime.h>

#include <iconv.h>

#include <iterator>
#include <mutex>
#include <vector>

namespace lw::gmime {
namespace {

// The charsets mail is written in besides UTF-8 and ASCII (which the C
// library converts without a module).
constexpr const char* kLoadedCharsets[] = {
    "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",   "ISO-8859-7",
    "ISO-8859-8",   "ISO-8859-9",   "ISO-8859-10",  "ISO-8859-11",  "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",
    "ISO-8859-16",  "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252", "WINDOWS-1253", "WINDOWS-1254", "WINDOWS-1255",
    "WINDOWS-1256", "WINDOWS-1257", "WINDOWS-1258", "KOI8-R",       "KOI8-U",       "CP866",        "CP850",
    "ISO-2022-JP",  "SHIFT_JIS",    "CP932",        "EUC-JP",       "EUC-KR",       "CP949",        "ISO-2022-KR",
    "GB2312",       "GBK",          "GB18030",      "BIG5",         "BIG5-HKSCS",   "TIS-620",      "MACINTOSH",
    "UTF-7",
};

// One converter from each of those charsets, held open for the process's
// life. The C library unloads a charset's converter module soon after its
// last converter closes and loads it again at the next open, and GMime
// opens and closes one for every header and part in such a charset: a
// check of many messages spent a tenth of its time loading the same
// modules again, each load under the loader's one lock.
// They are kept where the process can still reach them, so that a leak
// checker at exit does not take them for lost.
void keep_converters_loaded() {
    // Never destroyed: the list outlives the destructors run at exit.
    static auto* const kept = new std::vector<iconv_t>();
    kept->reserve(std::size(kLoadedCharsets));
    for (const char* charset : kLoadedCharsets) {
        // One that fails to open is a charset this system cannot convert at
        // all.
        if (iconv_t converter = iconv_open("UTF-8", charset); converter != reinterpret_cast<iconv_t>(-1))
            kept->push_back(converter);
    }
}

}  // namespace

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        keep_converters_loaded();
    });
}

}  // namespace lw::gmime

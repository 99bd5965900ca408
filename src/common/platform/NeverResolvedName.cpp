/*
 * Recognises host names under the reserved "invalid" domain by comparing the end of the text,
 * ignoring ASCII case.
 */
#include "common/platform/Platform.h"

#include <cstring>

namespace nimbra {
namespace platform {

bool isNeverResolvedName(const char* host) {
    if (host == nullptr) return false;
    size_t n = std::strlen(host);
    if (n > 0 && host[n - 1] == '.') --n;  // the absolute form names the same domain
    static const char kLabel[] = "invalid";
    const size_t k = sizeof kLabel - 1;
    if (n < k) return false;
    const char* tail = host + n - k;
    for (size_t i = 0; i < k; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLabel[i]) return false;
    }
    // "a.invalid" passes through its dot, while "xinvalid" fails. Testing n == k first avoids
    // reading before the string.
    return n == k || tail[-1] == '.';
}

}  // namespace platform
}  // namespace nimbra

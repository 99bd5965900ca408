#pragma once
// The views lent to callbacks are the library's own objects behind the opaque C types: no copy
// is made, and each lives exactly as long as the callback that receives it.
#include "nimbra/APLoginToken.h"
#include "nimbra/Code.h"
#include "nimbra/Dictionary.h"
#include "nimbra/Message.h"
#include "nimbra/nimbra_c.h"

namespace nimbra {
namespace capi {

inline const nimbra_message* viewOf(const Message& m) { return reinterpret_cast<const nimbra_message*>(&m); }
inline const nimbra_dict* viewOf(const Dictionary& d) { return reinterpret_cast<const nimbra_dict*>(&d); }
inline nimbra_token* viewOf(APLoginToken& t) { return reinterpret_cast<nimbra_token*>(&t); }

inline const Message& messageOf(const nimbra_message* m) { return *reinterpret_cast<const Message*>(m); }
inline const Dictionary& dictOf(const nimbra_dict* d) { return *reinterpret_cast<const Dictionary*>(d); }
inline APLoginToken& tokenOf(nimbra_token* t) { return *reinterpret_cast<APLoginToken*>(t); }

// A code as callbacks get it: its text is never null.
inline nimbra_code codeOf(const Code& c) {
    nimbra_code out;
    out.value = c.value();
    out.desc = c.desc() ? c.desc() : "";
    return out;
}

}  // namespace capi
}  // namespace nimbra

// Reading the messages and dictionaries lent to callbacks.
#include <climits>

#include "capi/Guard.h"
#include "capi/Views.h"

using namespace nimbra;
using namespace nimbra::capi;

extern "C" {

nimbra_status NIMBRA_CALL nimbra_message_body(const nimbra_message* message, const void** data, uint32_t* size) {
    return guarded("nimbra_message_body", [&] {
        require(message != nullptr && data != nullptr && size != nullptr);
        const Data& body = messageOf(message).body();
        *data = body.content();
        *size = static_cast<uint32_t>(body.size());
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_message_proto(const nimbra_message* message, const char** proto) {
    return guarded("nimbra_message_proto", [&] {
        require(message != nullptr && proto != nullptr);
        *proto = messageOf(message).body().proto();
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_message_headers(const nimbra_message* message, const nimbra_dict** headers) {
    return guarded("nimbra_message_headers", [&] {
        require(message != nullptr && headers != nullptr);
        *headers = viewOf(messageOf(message).headers());
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_dict_count(const nimbra_dict* dict, uint32_t* count) {
    return guarded("nimbra_dict_count", [&] {
        require(dict != nullptr && count != nullptr);
        *count = static_cast<uint32_t>(dictOf(dict).count());
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_dict_item(const nimbra_dict* dict, uint32_t index, const char** key,
                                           const char** value) {
    return guarded("nimbra_dict_item", [&] {
        require(dict != nullptr && index <= static_cast<uint32_t>(INT_MAX));
        // Out of range: the dictionary throws std::out_of_range, which the guard turns into
        // NIMBRA_E_INVALID_ARG.
        const KVItem* item = dictOf(dict).itemAt(static_cast<int>(index));
        if (key) *key = item->key;
        if (value) *value = item->value;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_dict_value(const nimbra_dict* dict, const char* key, const char** value) {
    return guarded("nimbra_dict_value", [&] {
        require(dict != nullptr && key != nullptr && value != nullptr);
        *value = dictOf(dict).valueFor(key);
        return NIMBRA_OK;
    });
}

}  // extern "C"

#include "nimbra/internal/core/FunctionName.h"

#include <cstring>

namespace nimbra {

std::string qualifiedFunctionName(const char* signature) {
    if (signature == nullptr) return std::string();
    const std::string s(signature);
    static const char kOperator[] = "operator";
    const size_t operatorLength = sizeof kOperator - 1;
    int depth = 0;         // template arguments and nested parentheses
    size_t nameStart = 0;  // just after the last space outside them: the return type ends there
    size_t i = 0;
    while (i < s.size()) {
        // The symbol of an operator's name ("operator<", "operator()") is part of the name.
        if (depth == 0 && s.compare(i, operatorLength, kOperator) == 0 &&
            (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ')) {
            i += operatorLength;
            if (s.compare(i, 2, "()") == 0) {
                i += 2;
            } else {
                while (i < s.size() && s[i] != '(') ++i;
            }
            continue;
        }
        const char c = s[i];
        if (c == '<' || c == '[') {
            ++depth;
        } else if ((c == '>' || c == ']') && depth > 0) {
            --depth;
        } else if (c == '(') {
            if (depth == 0) break;  // the parameter list
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            nameStart = i + 1;
        }
        ++i;
    }
    return s.substr(nameStart, i - nameStart);
}

}  // namespace nimbra

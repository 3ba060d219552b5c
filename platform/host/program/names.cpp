#include "host/program/names.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

namespace host::program {

namespace {

// The '(' that opens the group whose ')' is at `close` in `s`, or npos.
size_t opening_of(const std::string &s, size_t close) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
        if (s[i] == ')')
            depth++;
        else if (s[i] == '(' && --depth == 0)
            return i;
    }
    return std::string::npos;
}

// What a declarator in parentheses declares: "(*pick<int>(int))" of a
// function that returns a pointer ("*", "&", "&&", with their cv-
// qualifiers), or npos when `inner` is no such declarator.
size_t declared_in(const std::string &inner) {
    size_t i = 0;
    while (i < inner.size() && (inner[i] == '*' || inner[i] == '&' || inner[i] == ' '))
        i++;
    for (const char *cv : {"const ", "volatile "})
        if (inner.compare(i, strlen(cv), cv) == 0)
            i += strlen(cv);
    return i > 0 && i < inner.size() && (inner[0] == '*' || inner[0] == '&') ? i
                                                                             : std::string::npos;
}

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The qualified name of the function a demangled signature declares,
// without its return type and parameters. The parameter list is the last
// parenthesised group (a const or ref-qualifier may follow it), unless
// the function returns a pointer to a function or an array: then the
// signature is the return type wrapped around "(*NAME(PARAMS))", and the
// name is in there. A signature that does not end in a group (a special
// name: a guard variable, a vtable) is kept whole.
std::string function_of_signature(const std::string &s, int nesting) {
    size_t close = s.rfind(')');
    if (close == std::string::npos || nesting > 4)
        return s;
    size_t open = opening_of(s, close);
    if (open == std::string::npos || open == 0)
        return s;
    // int (&NAME(PARAMS))[3]: the last group is the declarator.
    const std::string last = s.substr(open + 1, close - open - 1);
    if (size_t at = declared_in(last); at != std::string::npos)
        return function_of_signature(last.substr(at), nesting + 1);
    std::string name = s.substr(0, open);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    // int (*NAME(PARAMS))(int): what ends before the parameter list of the
    // returned function type is the declarator.
    if (!name.empty() && name.back() == ')' && !ends_with(name, "operator()")) {
        size_t inner_open = opening_of(name, name.size() - 1);
        if (inner_open != std::string::npos) {
            const std::string inner = name.substr(inner_open + 1, name.size() - 1 - inner_open - 1);
            if (size_t at = declared_in(inner); at != std::string::npos)
                return function_of_signature(inner.substr(at), nesting + 1);
        }
    }
    // A template's return type comes first, ending at the last blank
    // outside brackets: "int shop::twice<int>". The blank of an operator's
    // name ("operator new", "operator unsigned int") is not one.
    size_t start = 0;
    int angle = 0, paren = 0;
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (name.compare(i, 8, "operator") == 0 &&
            (i == 0 || name[i - 1] == ':' || name[i - 1] == ' '))
            break;
        if (c == '<')
            angle++;
        else if (c == '>' && angle > 0)
            angle--;
        else if (c == '(')
            paren++;
        else if (c == ')' && paren > 0)
            paren--;
        else if (c == ' ' && angle == 0 && paren == 0)
            start = i + 1;
    }
    return name.substr(start);
}

} // namespace

std::string qualified_name(const std::string &symbol) {
    if (symbol.rfind("_Z", 0) != 0)
        return symbol;
    // A part or a copy the compiler made of a function (NAME.cold,
    // NAME.constprop.0) keeps its suffix, as a C function's does: it is
    // not the function, and its name must not pick it.
    size_t dot = symbol.find('.');
    if (dot != std::string::npos) {
        std::string base = symbol.substr(0, dot);
        std::string q = qualified_name(base);
        return q == base ? symbol : q + symbol.substr(dot);
    }
    int status = 0;
    char *d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return symbol;
    std::string s(d);
    free(d);
    // An ABI tag ("greet[abi:cxx11]", of a function that returns a
    // std::string) is the linker's, not the name's: the debug information
    // and the source call it greet.
    std::string name = function_of_signature(s, 0);
    for (size_t at; (at = name.find("[abi:")) != std::string::npos;) {
        size_t end = name.find(']', at);
        if (end == std::string::npos)
            break;
        name.erase(at, end + 1 - at);
    }
    return name;
}

} // namespace host::program

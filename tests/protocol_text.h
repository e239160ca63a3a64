/* protocol_text.h -- replies and requests written as protocol text, for tests that compare
 * exact bytes (integration tests against replies and files, unit tests against the log the
 * server writes). Header-only: unit and integration tests link different things. */
#ifndef KELVO_TESTS_PROTOCOL_TEXT_H
#define KELVO_TESTS_PROTOCOL_TEXT_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace proto {
inline std::string status(std::string_view s) {
    return "+" + std::string(s) + "\r\n";
}
inline std::string error(std::string_view s) {
    return "-" + std::string(s) + "\r\n";
}
inline std::string integer(long long v) {
    return ":" + std::to_string(v) + "\r\n";
}
inline std::string bulk(std::string_view s) {
    return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string nil() {
    return "$-1\r\n";
}
inline std::string array(const std::vector<std::string> &items) {
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const auto &i : items)
        out += i;
    return out;
}
inline std::string array(std::initializer_list<std::string> items) {
    return array(std::vector<std::string>(items));
}
/* A request as a client sends it (and as the append-only file logs it): an array of bulks. */
inline std::string request(const std::vector<std::string> &argv) {
    std::string out = "*" + std::to_string(argv.size()) + "\r\n";
    for (const auto &a : argv)
        out += bulk(a);
    return out;
}

/* Replies many commands share, as the server sends them. */
inline const std::string kOk = status("OK");
inline const std::string kWrongType =
    error("WRONGTYPE Operation against a key holding the wrong kind of value");
inline const std::string kSyntax = error("ERR syntax error");
inline const std::string kNotInt = error("ERR value is not an integer or out of range");
inline const std::string kNotFloat = error("ERR value is not a valid float");
inline const std::string kEmptyArray = "*0\r\n";
} // namespace proto

#endif

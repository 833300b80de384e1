// Which browser pages may open the gateway's socket.
//
// A page's Origin is compared with the request's own Host (same origin) or
// with the origins the host application lists.  The Host header alone proves
// nothing: a page whose name an attacker's DNS points at 127.0.0.1 sends its
// own name as Host and a matching Origin (DNS rebinding).  So a same-origin
// request is admitted only when the Host names this machine's loopback
// (localhost, 127.0.0.0/8, [::1]) or a host name the application lists, the
// rule local notebook and editor servers use.  Requests without an Origin do
// not come from a browser page and are not judged here.
//
// Plain byte strings, no interpreter: the gateway passes the UTF-8 text of
// the headers, the fuzz harness any bytes.  Case is folded for ASCII letters
// only (as bytes.lower() does): a non-ASCII letter that folds to an ASCII one
// under full Unicode rules (the Kelvin sign to "k") must not make two
// different names equal.
#pragma once

#include <string>
#include <string_view>

namespace orvex::gateway {

inline std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

inline bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "scheme://host[:port]": lower case, no trailing "/", the scheme's default
// port dropped, so equal origins compare equal as text.
inline std::string normalise_origin(std::string_view origin) {
    std::string o = lower_ascii(origin);
    while (!o.empty() && o.back() == '/') o.pop_back();
    auto drop = [&](std::string_view scheme, std::string_view port) {
        if (o.size() > port.size() && o.compare(0, scheme.size(), scheme) == 0 &&
            ends_with(o, port))
            o.resize(o.size() - port.size());
    };
    drop("http://", ":80");
    drop("https://", ":443");
    return o;
}

// The host name of a Host header, lower case and without its port:
// "Example.COM:8000" -> "example.com", "[::1]:8000" -> "[::1]".
inline std::string host_name(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return lower_ascii(close == std::string_view::npos ? host : host.substr(0, close + 1));
    }
    const std::size_t colon = host.rfind(':');
    return lower_ascii(colon == std::string_view::npos ? host : host.substr(0, colon));
}

// Four decimal parts of one to three digits, each at most 255.
inline bool ipv4_first_octet(std::string_view name, int &first) {
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        std::size_t digits = 0;
        int value = 0;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 4) {
            value = value * 10 + (name[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (parts++ == 0) first = value;
        if (i == name.size()) return parts == 4;
        if (name[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// A host name (as host_name() gives it) of this machine's loopback.
inline bool is_loopback_host(std::string_view name) {
    if (name == "localhost" || name == "[::1]") return true;
    int first = -1;
    return ipv4_first_octet(name, first) && first == 127;
}

// The rule itself.  `host` is the Host header (null when absent); `secure`
// says the socket came over wss (so the page over https); the predicates
// tell whether the application listed a normalised origin or a host name.
template <class ListedOrigin, class ListedHost>
bool origin_admitted(std::string_view origin, const std::string *host, bool secure,
                     ListedOrigin &&listed_origin, ListedHost &&listed_host) {
    const std::string o = normalise_origin(origin);
    if (listed_origin(o)) return true;
    if (!host) return false;
    const std::string name = host_name(*host);
    if (!is_loopback_host(name) && !listed_host(name)) return false;
    std::string page(secure ? "https://" : "http://");
    page += *host;
    return o == normalise_origin(page);
}

}  // namespace orvex::gateway

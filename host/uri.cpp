// URI parsing for http and https URIs.
#include "quex/uri.h"
#include "quex/objects.h"

#include <new>
#include <string>

// Splits an http or https URI into its parts and keeps them in a reference-counted object.
// quex_uri_parse_http does all the work, and the accessors only hand out pointers into the
// object's strings, which last no longer than the object. Absent user information and an absent
// query read as null, while a present but empty one reads as "".
struct quex_uri {
	std::string scheme, user_info, host, port, path, query;
	bool has_user_info = false, has_query = false;
};

namespace {
// Destroys the strings without freeing the storage they sit in.
void uri_destructor(void *obj) { static_cast<quex_uri *>(obj)->~quex_uri(); }
}  // namespace

extern "C" {

struct quex_uri *quex_uri_parse_http(const char *text) {
	if (!text)
		return nullptr;
	std::string s(text), scheme = "http";
	size_t pos = s.find("://");
	if (pos != std::string::npos) {
		scheme = s.substr(0, pos);
		for (auto &c : scheme)
			c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
		if (scheme != "http" && scheme != "https")
			return nullptr;
		s = s.substr(pos + 3);
	}
	size_t end = s.find_first_of("/?#");
	std::string authority = s.substr(0, end);
	std::string rest = end == std::string::npos ? "" : s.substr(end);
	void *obj = ao2_alloc(sizeof(quex_uri), uri_destructor);
	if (!obj)
		return nullptr;
	// The allocation is raw memory, so the object must be constructed before any ao2_cleanup can
	// run the destructor.
	auto *uri = new (obj) quex_uri;
	uri->scheme = scheme;
	// The last '@' separates, so "a@b@host" has user information "a@b".
	size_t at = authority.rfind('@');
	if (at != std::string::npos) {
		uri->user_info = authority.substr(0, at);
		uri->has_user_info = true;
		authority = authority.substr(at + 1);
	}
	std::string hostport = authority;
	// Brackets shield the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port
	// "8080".
	if (!hostport.empty() && hostport[0] == '[') {
		size_t close = hostport.find(']');
		if (close == std::string::npos) {
			ao2_cleanup(uri);
			return nullptr;
		}
		uri->host = hostport.substr(1, close - 1);
		if (close + 1 < hostport.size() && hostport[close + 1] == ':')
			uri->port = hostport.substr(close + 2);
	} else {
		size_t colon = hostport.rfind(':');
		uri->host = hostport.substr(0, colon);
		if (colon != std::string::npos)
			uri->port = hostport.substr(colon + 1);
	}
	// An empty port passes, so "host:" gets the scheme's default below.
	for (char c : uri->port)
		if (c < '0' || c > '9') {
			ao2_cleanup(uri);
			return nullptr;
		}
	if (uri->host.empty()) {
		ao2_cleanup(uri);
		return nullptr;
	}
	if (uri->port.empty())
		uri->port = scheme == "https" ? "443" : "80";
	// The fragment goes first, so a '?' inside it starts no query: "/a#b?c" leaves just the path
	// "/a".
	size_t hash = rest.find('#');
	if (hash != std::string::npos)
		rest = rest.substr(0, hash);
	size_t q = rest.find('?');
	// The path stays empty when the URI has none; no "/" is added.
	uri->path = rest.substr(0, q);
	if (q != std::string::npos) {
		uri->query = rest.substr(q + 1);
		uri->has_query = true;
	}
	return uri;
}

const char *quex_uri_scheme(const struct quex_uri *uri) { return uri ? uri->scheme.c_str() : nullptr; }
const char *quex_uri_user_info(const struct quex_uri *uri) {
	return uri && uri->has_user_info ? uri->user_info.c_str() : nullptr;
}
const char *quex_uri_host(const struct quex_uri *uri) { return uri ? uri->host.c_str() : nullptr; }
const char *quex_uri_port(const struct quex_uri *uri) { return uri ? uri->port.c_str() : nullptr; }
const char *quex_uri_path(const struct quex_uri *uri) { return uri ? uri->path.c_str() : nullptr; }
const char *quex_uri_query(const struct quex_uri *uri) {
	return uri && uri->has_query ? uri->query.c_str() : nullptr;
}

}  // extern "C"

/*
 * What every camera request of the module shares: the checks on the camera's
 * address and port, the URL, the libcurl settings (credentials, redirects, the
 * capped response text), the user-agent text and the reading of reply lines.
 *
 * The functions keep no state; any thread may call them. Handles and texts
 * stay the caller's.
 */
#include "pelmora_internal.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>

static bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static bool is_hex(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9');
}

int axis_valid_host(const char *host)
{
    if (!host || !*host) {
        return 0;
    }
    size_t n = strlen(host);
    if (host[0] == '[') {
        /* A bracketed IPv6 literal: hex digits, ':' and '.' (an embedded IPv4 tail). */
        if (n < 4 || host[n - 1] != ']') {
            return 0;
        }
        bool colon = false;
        for (size_t i = 1; i + 1 < n; ++i) {
            char c = host[i];
            if (c == ':') {
                colon = true;
            } else if (!is_hex(c) && c != '.') {
                return 0;
            }
        }
        return colon ? 1 : 0;
    }
    if (n > 253) {
        return 0;
    }
    /* "_" is no part of a DNS host name, but site networks name cameras with it
     * and it cannot change what the URL says. */
    for (size_t i = 0; i < n; ++i) {
        if (!is_alnum(host[i]) && host[i] != '.' && host[i] != '-' && host[i] != '_') {
            return 0;
        }
    }
    return 1;
}

int axis_valid_port(const char *port)
{
    if (!port || !*port || strlen(port) > 5) {
        return 0;
    }
    long v = 0;
    for (const char *p = port; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        v = v * 10 + (*p - '0');
    }
    return (v >= 1 && v <= 65535) ? 1 : 0;
}

int axis_device_endpoint(struct quex_category *attrs, struct axis_endpoint *ep)
{
    ep->host = quex_variable_find(attrs, "DEVIP");
    ep->port = quex_variable_find(attrs, "HTTP_PORT");
    ep->user = quex_variable_find(attrs, "USRNAME");
    ep->password = quex_variable_find(attrs, "PASSWD");
    return axis_valid_host(ep->host) && axis_valid_port(ep->port);
}

int axis_device_endpoint_checked(struct quex_category *attrs, struct axis_endpoint *ep)
{
    if (axis_device_endpoint(attrs, ep)) {
        return 0;
    }
    if (!ep->host) {
        pel_log(QUEX_LOG_ERROR, "No 'DEVIP' attribute\n");
        return -1;
    }
    if (!ep->port) {
        pel_log(QUEX_LOG_ERROR, "No 'HTTP_PORT' attribute\n");
        return -1;
    }
    /* The values are not echoed: an address written with user information carries a password. */
    if (!axis_valid_host(ep->host)) {
        pel_log(QUEX_LOG_ERROR, "Invalid 'DEVIP' attribute\n");
        return -1;
    }
    if (!axis_valid_port(ep->port)) {
        pel_log(QUEX_LOG_ERROR, "Invalid 'HTTP_PORT' attribute\n");
        return -1;
    }
    return 0;
}

char *axis_build_url(const struct axis_endpoint *ep, const char *path)
{
    size_t n = strlen("http://") + strlen(ep->host) + 1 + strlen(ep->port) + strlen(path) + 1;
    char *url = static_cast<char *>(__quex_malloc(n, __FILE_NAME__, __LINE__, __func__));
    if (url) {
        snprintf(url, n, "http://%s:%s%s", ep->host, ep->port, path);
    }
    return url;
}

extern "C" size_t axis_curl_write(char *data, size_t size, size_t count, void *text)
{
    struct quex_str **str = static_cast<struct quex_str **>(text);
    size_t n = size * count;
    if (quex_str_strlen(*str) + n > AXIS_REPLY_CAP) {
        return 0; /* ends the transfer with a write error */
    }
    if (n == 0) {
        return 0;
    }
    size_t before = quex_str_strlen(*str);
    if (!__quex_str_helper2(str, 0, data, n, 1, 0) || quex_str_strlen(*str) != before + strnlen(data, n)) {
        return 0; /* out of memory */
    }
    return n;
}

void axis_curl_common(void *handle, const struct axis_endpoint *ep, const char *url, long httpauth,
                      struct quex_str **response)
{
    CURL *curl = static_cast<CURL *>(handle);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    /* An empty password is still a password (a camera's factory account may have none). */
    if (ep->user && ep->password) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, ep->user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, ep->password);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, httpauth);
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, axis_curl_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
}

std::string axis_user_agent(void)
{
    char ua[128];
    snprintf(ua, sizeof ua, "Ostravine Quex v%s", quex_get_version());
    return ua;
}

void axis_for_each_line(char *text, void (*fn)(char *line, void *data), void *data)
{
    char *rest = text;
    char *line;
    while ((line = quex_strsep(&rest, '\n', 1)) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\r') {
            line[n - 1] = '\0';
        }
        fn(line, data);
    }
}

long long axis_parse_bounded(const char **p, long long max)
{
    long long v = 0;
    bool over = false;
    while (**p >= '0' && **p <= '9') {
        if (!over) {
            v = v * 10 + (**p - '0');
            if (v > max) {
                over = true;
            }
        }
        ++*p;
    }
    return over ? -1 : v;
}

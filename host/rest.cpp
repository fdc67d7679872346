// REST client on libcurl. Each call runs its own easy handle inside a multi handle, so that the
// caller's cancel flag can be read between short polls while the transfer runs.
#include "quex/rest.h"
#include "quex/log.h"
#include "quex/memory.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

// The service name ends up in the User-Agent of each call. The channel is kept as a plain pointer
// and is not released when the client is destroyed.
struct quex_rpc_client {
	std::string service;
	quex_channel *channel;
};

namespace {

// These defaults also stand in for a zero or negative value given to quex_api_set_limits.
constexpr long k_default_connect_timeout_ms = 10 * 1000;
constexpr long k_default_transfer_timeout_ms = 60 * 1000;
constexpr size_t k_default_max_reply = 64 * 1024 * 1024;
// Longest single wait in perform(), so a cancel is noticed within about 100 ms even when the
// server sends nothing.
constexpr int k_cancel_poll_ms = 100;

// Atomic because limits may be changed while other threads run calls. A call loads each value once
// while it sets up, so a change reaches later calls and not a transfer under way.
std::atomic<long> connect_timeout_ms{k_default_connect_timeout_ms};
std::atomic<long> transfer_timeout_ms{k_default_transfer_timeout_ms};
std::atomic<size_t> max_reply_bytes{k_default_max_reply};

std::mutex base_urls_mutex;
// Guarded by base_urls_mutex. An entry here wins over the environment variable of the same API.
std::map<std::string, std::string> base_urls;

// Takes the place of a null client, so that quex_api_call can read the service without a further
// test.
quex_rpc_client default_client{"", nullptr};

// libcurl's global set-up is not safe to race with other threads: do it at library load.
struct CurlGlobal {
	CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
	~CurlGlobal() { curl_global_cleanup(); }
} curl_global;

// A macro, not a function, so that __LINE__ and __func__ name the place that logs.
#define REST_LOG(level, ...) quex_log(level, "rest.cpp", __LINE__, __func__, __VA_ARGS__)

// Upper-cases letters and turns what is neither letter nor digit into an underscore: "my-api.v2"
// gives QUEX_API_MY_API_V2. Names that differ only in case or punctuation therefore share one
// variable.
std::string env_name(const char *api_name) {
	std::string name = "QUEX_API_";
	for (const char *c = api_name; *c; ++c)
		name += std::isalnum(static_cast<unsigned char>(*c))
		            ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c)))
		            : '_';
	return name;
}

bool base_url_of(const char *api_name, std::string &url) {
	{
		// The URL is copied out under the lock, since another thread may replace or erase the
		// entry afterwards.
		std::lock_guard lock(base_urls_mutex);
		auto it = base_urls.find(api_name);
		if (it != base_urls.end()) {
			url = it->second;
			return true;
		}
	}
	const char *env = getenv(env_name(api_name).c_str());
	// A variable that is set but empty counts as not set.
	if (!env || !*env)
		return false;
	url = env;
	return true;
}

std::string join_url(std::string base, const char *path) {
	if (!base.empty() && base.back() == '/' && path[0] == '/')
		base.pop_back();
	return base + path;
}

// A null flag means that the call cannot be cancelled.
bool cancelled(const volatile int *cancel) {
	return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

// Filled by collect(). too_big is kept apart because libcurl reports the refused chunk only as a
// write error.
struct Reply {
	std::string body;
	size_t cap;
	bool too_big = false;
};

size_t collect(char *data, size_t size, size_t count, void *userdata) {
	auto *reply = static_cast<Reply *>(userdata);
	size_t n = size * count;
	// Tested before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
	// held, 2 more are accepted, while 3 are refused whole.
	if (reply->body.size() + n > reply->cap) {
		reply->too_big = true;
		return 0;  // ends the transfer with a write error
	}
	reply->body.append(data, n);
	return n;
}

// Runs the transfer; CURLE_OK when a whole reply arrived. `was_cancelled` tells a cancel apart.
CURLcode perform(CURL *easy, const volatile int *cancel, bool &was_cancelled) {
	was_cancelled = false;
	CURLM *multi = curl_multi_init();
	if (!multi)
		return CURLE_OUT_OF_MEMORY;
	CURLcode result = CURLE_OK;
	if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
		curl_multi_cleanup(multi);
		return CURLE_OUT_OF_MEMORY;
	}
	for (;;) {
		if (cancelled(cancel)) {
			was_cancelled = true;
			result = CURLE_ABORTED_BY_CALLBACK;
			break;
		}
		int running = 0;
		CURLMcode mc = curl_multi_perform(multi, &running);
		if (mc != CURLM_OK) {
			result = CURLE_FAILED_INIT;
			break;
		}
		if (!running) {
			int queued = 0;
			// Assumes failure until a finished-transfer message supplies the real result, so a
			// loop that ends without one is not taken for success.
			result = CURLE_RECV_ERROR;
			while (CURLMsg *msg = curl_multi_info_read(multi, &queued))
				if (msg->msg == CURLMSG_DONE)
					result = msg->data.result;
			break;
		}
		// Returns early when the socket has activity; the time limit only bounds how long the
		// cancel flag goes unread.
		if (curl_multi_poll(multi, nullptr, 0, k_cancel_poll_ms, nullptr) != CURLM_OK) {
			result = CURLE_FAILED_INIT;
			break;
		}
	}
	// The easy handle has to leave the multi handle before either is cleaned up. It stays the
	// caller's, who still reads the response code from it.
	curl_multi_remove_handle(multi, easy);
	curl_multi_cleanup(multi);
	return result;
}

}  // namespace

extern "C" {

quex_rpc_client *quex_rpc_client_create(const char *service, quex_channel *channel) {
	if (!service || !*service)
		return nullptr;
	return new (std::nothrow) quex_rpc_client{service, channel};
}

void quex_rpc_client_destroy(quex_rpc_client **client) {
	if (!client)
		return;
	// Clearing the caller's pointer makes a second destroy harmless, as deleting null does
	// nothing.
	delete *client;
	*client = nullptr;
}

void quex_api_set_base_url(const char *api_name, const char *url) {
	if (!api_name)
		return;
	std::lock_guard lock(base_urls_mutex);
	if (url)
		base_urls[api_name] = url;
	else
		base_urls.erase(api_name);
}

// A value that is not positive restores the default instead of keeping the current setting: (5000,
// 0, 0) gives 5 s to connect and puts back 60 s and 64 MiB.
void quex_api_set_limits(long connect_ms, long transfer_ms, size_t max_reply) {
	connect_timeout_ms = connect_ms > 0 ? connect_ms : k_default_connect_timeout_ms;
	transfer_timeout_ms = transfer_ms > 0 ? transfer_ms : k_default_transfer_timeout_ms;
	max_reply_bytes = max_reply > 0 ? max_reply : k_default_max_reply;
}

// Returns 1 on success and 0 on failure. The outputs are reset first, so a failed call leaves both
// replies null; on success the caller owns them. A non-empty body makes the request a POST,
// otherwise it is a GET.
int quex_api_call(quex_rpc_client *client, const char *api_name, const char *path,
                  const char *body, char **text_reply, quex_json **json_reply, int *status_code,
                  const volatile int *cancel) {
	if (text_reply)
		*text_reply = nullptr;
	if (json_reply)
		*json_reply = nullptr;
	if (status_code)
		*status_code = 0;
	if (!api_name || !path)
		return 0;
	if (!client)
		client = &default_client;

	std::string base;
	if (!base_url_of(api_name, base)) {
		REST_LOG(QUEX_LOG_ERROR, "No base URL for REST API '%s' (set %s)\n", api_name,
		         env_name(api_name).c_str());
		return 0;
	}
	if (cancelled(cancel))
		return 0;

	CURL *easy = curl_easy_init();
	if (!easy)
		return 0;
	std::string url = join_url(base, path);
	std::string agent = client->service.empty() ? "quex-host" : "quex-host (" + client->service + ")";
	Reply reply{{}, max_reply_bytes.load()};
	char error[CURL_ERROR_SIZE] = "";
	curl_slist *headers = nullptr;

	curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
	curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms.load());
	curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, transfer_timeout_ms.load());
	// Refuses a reply whose announced length is over the cap before its body is read; collect()
	// catches those that announce none.
	curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(reply.cap));
	curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
	curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
	curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
	curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
	if (body && *body) {
		headers = curl_slist_append(headers, "Content-Type: application/json");
		curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
		// libcurl does not copy the body or the header list, so both must stay valid until the
		// transfer is over.
		curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
		curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strlen(body)));
	}

	bool was_cancelled = false;
	CURLcode result = perform(easy, cancel, was_cancelled);
	long code = 0;
	// Must come before the cleanup, which destroys the handle. The code stays 0 if no response
	// arrived.
	curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
	curl_easy_cleanup(easy);
	curl_slist_free_all(headers);

	// Cancel and size are tested before the general failure, because both also leave a result
	// other than CURLE_OK and would be logged as transport errors.
	if (was_cancelled) {
		REST_LOG(QUEX_LOG_NOTICE, "REST request %s %s cancelled\n", api_name, path);
		return 0;
	}
	if (reply.too_big || result == CURLE_FILESIZE_EXCEEDED) {
		REST_LOG(QUEX_LOG_WARNING, "REST reply to %s %s is larger than %zu bytes\n", api_name,
		         path, reply.cap);
		return 0;
	}
	if (result != CURLE_OK) {
		REST_LOG(QUEX_LOG_WARNING, "REST request %s %s failed: %s\n", api_name, path,
		         *error ? error : curl_easy_strerror(result));
		return 0;
	}
	// Set before the status is judged, so a caller can see a 404 even when the call returns 0.
	if (status_code)
		*status_code = static_cast<int>(code);
	const bool succeeded = code >= 200 && code <= 299;
	// A redirect (never followed) carries no data of the API, and an error page must never be
	// read as a text reply. A JSON body with an error status is the API's own answer, though:
	// many servers keep the status equal to the code of their reply's envelope, whose error
	// text says why, and some of those codes are answers the caller accepts. It goes to the
	// caller, whose check of the envelope judges it. A body that is not JSON is no such answer.
	quex_json *json = nullptr;
	// Only a caller that wants JSON and no text gets an error body. A 404 with a JSON body then
	// returns 1 with status 404; had text been asked for too, it would return 0.
	if (!succeeded && code >= 400 && json_reply && !text_reply)
		json = quex_json_load_buf(reply.body.data(), reply.body.size(), nullptr);
	if (!succeeded && !json) {
		REST_LOG(QUEX_LOG_WARNING, "REST request %s %s answered HTTP status %ld\n", api_name, path,
		         code);
		return 0;
	}
	if (!succeeded) {
		REST_LOG(QUEX_LOG_NOTICE,
		         "REST request %s %s answered HTTP status %ld with a JSON body, handed to the caller\n",
		         api_name, path, code);
	} else if (json_reply) {
		quex_json_error parse_error{};
		json = quex_json_load_buf(reply.body.data(), reply.body.size(), &parse_error);
		if (!json) {
			REST_LOG(QUEX_LOG_WARNING, "REST reply to %s %s is not JSON: %s (line %d, column %d)\n",
			         api_name, path, parse_error.text, parse_error.line, parse_error.column);
			return 0;
		}
	}
	if (text_reply) {
		// Copied before either output is assigned, so running out of memory hands out neither
		// reply and the parsed JSON is released here.
		char *text = __quex_strndup(reply.body.data(), reply.body.size(), __FILE__, __LINE__, __func__);
		if (!text) {
			quex_json_unref(json);
			return 0;
		}
		*text_reply = text;
	}
	if (json_reply)
		*json_reply = json;
	return 1;
}

}  // extern "C"

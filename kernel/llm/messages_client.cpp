// The Messages API client: one libcurl easy handle per call, run on the blocking pool.
#include "kernel/llm/messages_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "kernel/util/runtime.hpp"
#include "kernel/util/curl_api.hpp"
#include "kernel/util/text.hpp"

namespace orinth::llm {
namespace {

using Outcome = std::expected<HttpReply, HttpFailure>;

struct Exchange {
    std::string body;
    bool head_done = false;
    long last_status = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        if (space != std::string_view::npos) exchange->last_status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        // The end of a head; an interim 1xx head is followed by the real one.
        if (exchange->last_status >= 200) exchange->head_done = true;
    }
    return size * count;
}

Outcome post_blocking(const std::string& url, const std::string& body, const std::string& key) {
    // A line break or NUL in a header value would let the key's text add headers of its own.
    if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return std::unexpected(HttpFailure{"the API key cannot be sent as a header value", false});
    std::string load_error;
    const CurlApi* api = curl_api(load_error);
    if (api == nullptr) return std::unexpected(HttpFailure{load_error, false});

    std::unique_ptr<CURL, void (*)(CURL*)> handle(api->easy_init(), api->easy_cleanup);
    if (!handle) return std::unexpected(HttpFailure{"could not create an HTTP client", false});
    CURL* curl = handle.get();

    // An empty value has to be written "name;": "name:" alone tells libcurl to drop the header.
    std::string key_header = key.empty() ? "x-api-key;" : "x-api-key: " + key;
    curl_slist* headers = nullptr;
    for (const char* line : {key_header.c_str(), "anthropic-version: 2023-06-01",
                             "content-type: application/json",
                             // libcurl's own defaults, which this request does not want.
                             "Accept:", "Expect:"}) {
        curl_slist* next = api->slist_append(headers, line);
        if (next == nullptr) {
            api->slist_free_all(headers);
            return std::unexpected(HttpFailure{"could not build the request headers", false});
        }
        headers = next;
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, api->slist_free_all);

    Exchange exchange;
    char error_text[CURL_ERROR_SIZE] = {0};
    api->easy_setopt(curl, CURLOPT_URL, url.c_str());
    api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    api->easy_setopt(curl, CURLOPT_POST, 1L);
    api->easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    api->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api->easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    api->easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    api->easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    api->easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    api->easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    CURLcode code = api->easy_perform(curl);
    if (code != CURLE_OK) {
        std::string message = error_text[0] != 0 ? std::string(error_text) : api->easy_strerror(code);
        return std::unexpected(HttpFailure{std::move(message), exchange.head_done});
    }
    long status = 0;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{status, std::move(exchange.body)};
}

}  // namespace

std::optional<std::string> read_api_key(const EngineConfig& config) {
    // The table keeps no empty key: sending one would only earn an authentication error.
    return config.anthropic_api_key;
}

std::string messages_endpoint(const EngineConfig& config) {
    std::string url = config.anthropic_base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/v1/messages";
}

boost::asio::awaitable<Outcome> post_messages(const EngineConfig& config, Json body, std::string api_key) {
    std::string url = messages_endpoint(config);
    std::string text = write_json(body);
    auto exchange = [url = std::move(url), text = std::move(text), key = std::move(api_key)] {
        return post_blocking(url, text, key);
    };
    co_return co_await run_blocking(std::move(exchange));
}

}  // namespace orinth::llm

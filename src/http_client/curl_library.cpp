/*
 * Opens libcurl with dlopen, resolves its functions into a table of typed pointers and runs curl's
 * global initialisation before a caller gets to see that table. Once a load has succeeded,
 * curlLibrary returns the same table each time. append reaches curl through it too, as do the
 * deleters of the handle owners.
 */
#include "http_client/curl_library.hpp"

#include <dlfcn.h>

#include <string>

#include "http_client/errors.hpp"

namespace userserver::httpclient {

namespace {

// The soname that libcurl4-openssl-dev links against.
constexpr const char* curlSoname = "libcurl.so.4";

CurlLibrary load() {
    void* handle = dlopen(curlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw HttpClientError(std::string("Could not load ") + curlSoname + ": " + (reason ? reason : "unknown"));
    }
    // The cast takes its type from the slot, so the compiler cannot notice a name paired with the
    // wrong field; each pair below has to match by hand.
    auto symbol = [&](auto& slot, const char* name) {
        void* address = dlsym(handle, name);
        if (address == nullptr) throw HttpClientError(std::string(curlSoname) + " lacks " + name);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    CurlLibrary library{};
    symbol(library.globalInit, "curl_global_init");
    symbol(library.versionInfo, "curl_version_info");
    symbol(library.easyInit, "curl_easy_init");
    symbol(library.easySetopt, "curl_easy_setopt");
    symbol(library.easyGetinfo, "curl_easy_getinfo");
    symbol(library.easyCleanup, "curl_easy_cleanup");
    symbol(library.easyStrerror, "curl_easy_strerror");
    symbol(library.multiInit, "curl_multi_init");
    symbol(library.multiSetopt, "curl_multi_setopt");
    symbol(library.multiAddHandle, "curl_multi_add_handle");
    symbol(library.multiRemoveHandle, "curl_multi_remove_handle");
    symbol(library.multiSocketAction, "curl_multi_socket_action");
    symbol(library.multiInfoRead, "curl_multi_info_read");
    symbol(library.multiCleanup, "curl_multi_cleanup");
    symbol(library.multiStrerror, "curl_multi_strerror");
    symbol(library.slistAppend, "curl_slist_append");
    symbol(library.slistFreeAll, "curl_slist_free_all");
    if (library.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpClientError("Could not initialise libcurl");
    // Never unloaded: OpenSSL underneath does not support it.
    return library;
}

}  // namespace

const CurlLibrary& curlLibrary() {
    // A failed load is tried again by the next request.
    static CurlLibrary* loaded = nullptr;
    // Assigned only after load returns, so a throw leaves the pointer null. The table is never
    // deleted, so deleters that run late can still use it.
    if (loaded == nullptr) loaded = new CurlLibrary(load());
    return *loaded;
}

void append(StringList& list, const char* text) {
    curl_slist* longer = curlLibrary().slistAppend(list.get(), text);
    if (longer == nullptr) throw HttpClientError("Could not build a request header list");
    // curl returns the same head, or a new one for a list that was empty.
    (void)list.release();
    // The release above must come first: for a list that was not empty, reset would otherwise free
    // the very head it is about to store.
    list.reset(longer);
}

}  // namespace userserver::httpclient

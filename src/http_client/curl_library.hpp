#pragma once
// libcurl, loaded when the first request needs it rather than when the
// process starts. libcurl brings some thirty shared libraries (OpenSSL,
// GnuTLS, Kerberos, LDAP, SSH, ...) whose loading and relocation would
// otherwise come before the service even reads its configuration; the first
// registration pays it instead, once.

#include <curl/curl.h>

#include <memory>

namespace userserver::httpclient {

struct CurlLibrary {
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_version_info) versionInfo;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_setopt) multiSetopt;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_socket_action) multiSocketAction;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_strerror) multiStrerror;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
};

// The library, loaded and globally initialised on the first call. Throws
// HttpClientError when it cannot be loaded.
const CurlLibrary& curlLibrary();

// Owners of curl's handles. A handle exists only once the library is loaded,
// so the deleters reach curl through it.
struct EasyCleanup {
    void operator()(CURL* easy) const { curlLibrary().easyCleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curlLibrary().multiCleanup(multi); }
};
struct SlistFreeAll {
    void operator()(curl_slist* list) const { curlLibrary().slistFreeAll(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using StringList = std::unique_ptr<curl_slist, SlistFreeAll>;

// Appends a copy of text to the list; throws HttpClientError when curl
// cannot (the list is then left as it was).
void append(StringList& list, const char* text);

}  // namespace userserver::httpclient

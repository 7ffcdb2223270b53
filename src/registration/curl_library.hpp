#pragma once
// libcurl, loaded when the first request needs it rather than when the
// process starts. libcurl brings some thirty shared libraries (OpenSSL,
// GnuTLS, Kerberos, LDAP, SSH, ...) whose loading and relocation would
// otherwise come before the service even reads its configuration; the first
// registration pays it instead, once.

#include <curl/curl.h>

namespace userserver::registration {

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

}  // namespace userserver::registration

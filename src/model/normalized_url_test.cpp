#include "model/normalized_url.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

struct Row {
  std::string url;
  std::string expected;
};

// Both ways to the result: the shortcuts must never tell the parse apart.
void expectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(normalizedURL(row.url), row.expected) << "input: \"" << row.url << "\"";
    EXPECT_EQ(detail::normalizedURLByParsing(row.url), row.expected)
        << "input: \"" << row.url << "\"";
  }
}

// Text the URL fuzz target's seeds already hold as no http or https URL,
// which it checks stays unchanged, is not repeated in these tables.
TEST(NormalizedURL, WorkedTable) {
  expectRows({
      {"HTTPS://Host/", "https://host"},
      {"HTTP://Host:80/Index.html#top", "http://host/Index.html"},
      {"https://host:443/path/?b=2&a=1#x", "https://host/path/?b=2&a=1"},
      {"https://host/?q=1", "https://host?q=1"},
      {"https://host/#", "https://host"},
      {"https://host/a/", "https://host/a/"},
      {"https://host:80/", "https://host:80"},
      {"http://host:443/a", "http://host:443/a"},
      // Every RFC 3986 host is a host, also names that open like an IPv4
      // address and a trailing dot.
      {"https://10.0.0.1.nip.io/App#x", "https://10.0.0.1.nip.io/App"},
      {"HTTP://192.168.1.10.SSLIP.io:80/", "http://192.168.1.10.sslip.io"},
      {"https://1.2.3.4./#", "https://1.2.3.4."},
      // The port is a number.
      {"https://host:/", "https://host"},
      {"https://host:08080/", "https://host:8080"},
      {"https://host:0443/x", "https://host/x"},
      // The default port also where the URL ends at it; a zero port is a port.
      {"https://host:443", "https://host"},
      {"http://host:80", "http://host"},
      {"http://host:0", "http://host:0"},
  });
}

TEST(NormalizedURL, KeepsWhatIsNotScheme_Host_Port_RootPathOrFragment) {
  expectRows({
      // User information stays as written while the host is lowered.
      {"https://User:PaSS@Host.Example/x", "https://User:PaSS@host.example/x"},
      {"HTTP://Me@WWW.Example.COM:8080/", "http://Me@www.example.com:8080"},
      // A leading www label is kept.
      {"https://www.example.com/", "https://www.example.com"},
      // Root path emptied also before a query; longer paths keep their slash.
      {"http://host/?", "http://host?"},
      {"https://host/a/b/?x=1", "https://host/a/b/?x=1"},
      {"https://host//", "https://host//"},
      // An empty query keeps its "?"; the query keeps order and case.
      {"https://host/p?", "https://host/p?"},
      {"https://host/p?Z=1&a=B#frag", "https://host/p?Z=1&a=B"},
      // Percent-escapes in path and query stay exactly as written.
      {"https://HOST/%7euser/%2F?q=%2f%41", "https://host/%7euser/%2F?q=%2f%41"},
      {"https://host/Caf%C3%A9?x=%c3%a9", "https://host/Caf%C3%A9?x=%c3%a9"},
      // Fragments go, also empty ones and ones before nothing else.
      {"https://host#", "https://host"},
      {"https://host/a?b#c?d", "https://host/a?b"},
  });
}

TEST(NormalizedURL, HostIsLoweredDecodedAndEscapedAgainWhereNeeded) {
  expectRows({
      // Escapes of characters a host may hold are resolved.
      {"https://%41%42c.example/", "https://abc.example"},
      {"https://ex%2Dample.com/a", "https://ex-ample.com/a"},
      // Non-ASCII is lowered and escaped again, in upper-case hex.
      {"https://%C3%89COLE.fr/", "https://%C3%A9cole.fr"},
      {"https://caf%c3%a9.fr/", "https://caf%C3%A9.fr"},
      // A "%" itself must stay escaped.
      {"https://a%25b.example/", "https://a%25b.example"},
      // IP literals: digits stay, hex letters of IPv6 are lowered.
      {"http://192.168.0.1:80/", "http://192.168.0.1"},
      {"https://[FE80::1:ABCD]:443/x", "https://[fe80::1:abcd]/x"},
      // A name that opens like an IPv4 address is a name to its end.
      {"https://U@1.2.3.4.X%41:08080/A?B", "https://U@1.2.3.4.xa:8080/A?B"},
      // An empty host keeps its authority.
      {"https:///a", "https:///a"},
  });
}

TEST(NormalizedURL, OtherSchemesAndNonURLsStayUnchanged) {
  expectRows({
      {"FTP://Host:21/#x", "FTP://Host:21/#x"},
      {"file:///Users/Me/", "file:///Users/Me/"},
      {"Mailto:Someone@Example.com", "Mailto:Someone@Example.com"},
      {"javascript:void(0)", "javascript:void(0)"},
      {"httpx://Host/", "httpx://Host/"},
      {"https-proxy://Host/#x", "https-proxy://Host/#x"},
      {"//Host/path", "//Host/path"},
      {"/Just/A/Path#x", "/Just/A/Path#x"},
      {"#Top", "#Top"},
      {"https://Host/<b>", "https://Host/<b>"},
      {"https://Ho st/", "https://Ho st/"},
      {"http://[::1", "http://[::1"},
      {"HTTPS://Host/%zz", "HTTPS://Host/%zz"},
      {"https://host/\xC3\xA9", "https://host/\xC3\xA9"},
      // A path right after the port, with no "/", is no URL: the host must
      // never absorb it.
      {"https://host:443.evil.example/x", "https://host:443.evil.example/x"},
      {"HTTPS://Bank.example:443.evil.example", "HTTPS://Bank.example:443.evil.example"},
      {"http://h:80x/y", "http://h:80x/y"},
      {"HTTP://1.2.3.4.X:80x/y", "HTTP://1.2.3.4.X:80x/y"},
  });
}

TEST(NormalizedURL, SchemeOnlyURLsAreStillNormalised) {
  expectRows({
      {"HTTPS:", "https:"},
      {"Http:/", "http:"},
      {"https:/?x", "https:?x"},
      {"https:Path#f", "https:Path"},
  });
}

}  // namespace
}  // namespace velmora

/*
 * Checks the UPnP message helpers on text alone. This covers HTTP URL parsing limited to IP
 * literals, the SSDP search request and reading LOCATION from an answer, and finding the WAN IP
 * connection service in a root description. It also covers spotting an action in a service
 * description, building SOAP request bodies, and reading values and error codes from SOAP answers.
 * Recorded gateway answers are read from fixture files in the source tree, while short inline
 * strings cover the edge cases.
 */
#include "rtc/net/upnp/messages.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velto::rtc::net::upnp {
namespace {

// Reads in binary mode so CRLF line ends reach the parsers unchanged. A missing file is flagged by
// the EXPECT but still returns an empty string, so the calling test goes on and fails on content.
std::string fixture(const char* name) {
  const auto path = test::source_dir() / "tests/fixtures/upnp" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A parsed URL keeps the host as an address and defaults the port to 80 and the target to "/". The
// scheme is matched without case and text() writes it in lower case. The query is kept while the
// fragment is dropped, and authority() brackets an IPv6 host.
TEST(ParseHttpUrl, TakesIpLiteralsOnly) {
  const auto url = parse_http_url("http://192.168.77.1:5000/rootDesc.xml");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, boost::asio::ip::make_address("192.168.77.1"));
  EXPECT_EQ(url->port, 5000);
  EXPECT_EQ(url->target, "/rootDesc.xml");
  EXPECT_EQ(url->text(), "http://192.168.77.1:5000/rootDesc.xml");

  EXPECT_EQ(parse_http_url("HTTP://10.0.0.1")->text(), "http://10.0.0.1:80/");
  EXPECT_EQ(parse_http_url("http://10.0.0.1:80?x=1#frag")->target, "/?x=1");
  EXPECT_EQ(parse_http_url("http://[fe80::1]:49152/ctl")->authority(), "[fe80::1]:49152");
  // Rejected inputs: https, host names, port 0 or above 65535, non-digit ports, user info, a
  // bracketed IPv4 address, an unbracketed IPv6 address and empty text.
  for (const char* bad :
       {"https://10.0.0.1/", "http://router.lan/", "http://10.0.0.1:0/", "http://10.0.0.1:65536/",
        "http://10.0.0.1:5x/", "http://user@10.0.0.1/", "http://[10.0.0.1]/", "http://fe80::1/", ""}) {
    EXPECT_EQ(parse_http_url(bad), std::nullopt) << bad;
  }
}

// The search request is a fixed CRLF text. Reading a location requires a 200 status line; the
// header name is matched without case, spaces around the value are trimmed and bare LF line ends
// are accepted. A NOTIFY, an error status, a missing header or empty text give nothing.
TEST(Ssdp, SearchAndAnswer) {
  EXPECT_EQ(ssdp_search_request(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n");
  EXPECT_EQ(ssdp_location(fixture("miniupnpd_ssdp_answer.txt")), "http://192.168.77.1:5000/rootDesc.xml");
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\nlocation:  http://10.0.0.1/d.xml \n\n"), "http://10.0.0.1/d.xml");
  EXPECT_EQ(ssdp_location("HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n"), std::nullopt);
  EXPECT_EQ(ssdp_location("NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n"), std::nullopt);
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"), std::nullopt);
  EXPECT_EQ(ssdp_location(""), std::nullopt);
}

// Control and SCPD URLs are returned resolved against the description's own URL, and the service
// is found in both its version 1 and version 2 fixtures.
TEST(RootDescription, FindsTheWanIpConnectionOfEitherVersion) {
  const auto v1 = parse_root_description(fixture("miniupnpd_v1_root.xml"), "http://192.168.77.1:5000/rootDesc.xml");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(*v1, (ServiceInfo{.service_type = "urn:schemas-upnp-org:service:WANIPConnection:1",
                              .control_url = "http://192.168.77.1:5000/ctl/IPConn",
                              .scpd_url = "http://192.168.77.1:5000/WANIPCn.xml"}));
  const auto v2 = parse_root_description(fixture("miniupnpd_v2_root.xml"), "http://192.168.77.1:5000/rootDesc.xml");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ(v2->control_url, "http://192.168.77.1:5000/ctl/IPConn");
}

TEST(RootDescription, RejectsDevicesWithoutWanIpConnection) {
  const char* ppp_only =
      "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
      "</serviceType><controlURL>/ppp</controlURL><SCPDURL>/ppp.xml</SCPDURL></service></serviceList></device></root>";
  // A device offering only the PPP connection service, a non-device document and empty text all
  // give nothing.
  EXPECT_EQ(parse_root_description(ppp_only, "http://10.0.0.1/d.xml"), std::nullopt);
  EXPECT_EQ(parse_root_description("<html>not a device</html>", "http://10.0.0.1/d.xml"), std::nullopt);
  EXPECT_EQ(parse_root_description("", "http://10.0.0.1/d.xml"), std::nullopt);
  // A WAN IP service after a PPP one is found in the second slot.
  const char* both =
      "<root><device><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>/ppp</controlURL><SCPDURL>/ppp.xml</SCPDURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ip</controlURL><SCPDURL>/ip.xml</SCPDURL></service>"
      "</serviceList></device></root>";
  // The relative "/ip" path is resolved against the base URL, keeping its port 49000.
  const auto found = parse_root_description(both, "http://10.0.0.1:49000/d.xml");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->control_url, "http://10.0.0.1:49000/ip");
}

TEST(ServiceDescription, ListsAddAnyPortMappingOnlyInVersionTwo) {
  // The version 1 fixture lists AddPortMapping but not AddAnyPortMapping, and only the version 2
  // fixture lists AddAnyPortMapping, so this lookup tells the two apart.
  EXPECT_FALSE(scpd_lists_action(fixture("miniupnpd_v1_wanipcn.xml"), "AddAnyPortMapping"));
  EXPECT_TRUE(scpd_lists_action(fixture("miniupnpd_v1_wanipcn.xml"), "AddPortMapping"));
  EXPECT_TRUE(scpd_lists_action(fixture("miniupnpd_v2_wanipcn.xml"), "AddAnyPortMapping"));
  // An argument named like the action is no action.
  EXPECT_FALSE(scpd_lists_action("<scpd><stateVariable><name>X</name></stateVariable></scpd>", "AddAnyPortMapping"));
}

// The body is an XML declaration plus a SOAP envelope, with the action in the u: namespace of the
// service type. Arguments appear in the given order, an empty value gives an empty element, and <,
// & and double quotes are escaped as entities.
TEST(Soap, RequestBody) {
  EXPECT_EQ(soap_request_body("DeletePortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1",
                              {{"NewRemoteHost", ""},
                               {"NewExternalPort", "50000"},
                               {"NewProtocol", "UDP"},
                               {"NewPortMappingDescription", "a<b&\"c\""}}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>50000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewPortMappingDescription>a&lt;b&amp;&quot;c&quot;</NewPortMappingDescription>"
            "</u:DeletePortMapping></s:Body></s:Envelope>\r\n");
}

// soap_value reads the named element's text. soap_error_code parses errorCode as a number and
// gives nothing when the element is absent or not all digits. Unparsable text gives nothing rather
// than an error.
TEST(Soap, Answers) {
  EXPECT_EQ(soap_value(fixture("miniupnpd_get_external_ip.xml"), "NewExternalIPAddress"), "198.51.100.1");
  EXPECT_EQ(soap_value(fixture("miniupnpd_add_any.xml"), "NewReservedPort"), "50000");
  EXPECT_EQ(soap_error_code(fixture("miniupnpd_fault.xml")), 718);
  EXPECT_EQ(soap_error_code(fixture("miniupnpd_get_external_ip.xml")), std::nullopt);
  EXPECT_EQ(soap_value("garbage <<<", "NewReservedPort"), std::nullopt);
  EXPECT_EQ(soap_error_code("<errorCode>7x</errorCode>"), std::nullopt);
}

}  // namespace
}  // namespace velto::rtc::net::upnp

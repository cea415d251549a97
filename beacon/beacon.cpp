// lanbeacon's command line, description text and interface lookup, kept apart from libupnp so
// they can be checked without a network.
#include "beacon/beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "\t<specVersion>\n"
    "\t\t<major>1</major>\n"
    "\t\t<minor>0</minor>\n"
    "\t</specVersion>\n"
    "\t<device>\n"
    "\t\t<deviceType>urn:schemas-upnp-org:device:tvdevice:1</deviceType>\n"
    "\t\t<manufacturer>Quarrick Scientific Inc.</manufacturer>\n"
    "\t\t<manufacturerURL>http://www.quarrick.example/</manufacturerURL>\n"
    "\t\t<modelDescription>ORVA Camera</modelDescription>\n"
    "\t\t<modelName>ORVA</modelName>\n";

constexpr std::string_view kTrailer =
    "\t\t<presentationURL>/</presentationURL>\n"
    "\t</device>\n"
    "</root>";

// The model text comes from a peer's record and the interface name from the command line; either
// may hold a character that would break the XML, so those are written as entities.
std::string xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// An interface name given with -i must match a real interface, so it is shorter than IFNAMSIZ.
static_assert(sizeof("tvdevicedesc_.xml") - 1 + IFNAMSIZ - 1 <= kDescNameMax);

}  // namespace

int beacon_parse_args(int argc, char* const argv[], beacon_args* out) {
  *out = beacon_args{};
  out->no_arguments = argc < 2;
  optind = 0;  // full re-initialisation, so the parse can run more than once in a process
  int c;
  while ((c = getopt(argc, argv, ":i:a:")) != -1) {
    switch (c) {
      case 'i': out->iface = optarg; break;
      case 'a': out->address = optarg; break;
      default: return -1;  // '?' unknown option, ':' option without its value
    }
  }
  if (out->iface != nullptr && out->address != nullptr) return -1;
  if (out->iface != nullptr) out->mode = BeaconMode::kInterface;
  else if (out->address != nullptr) out->mode = BeaconMode::kAddress;
  return 0;
}

std::string beacon_desc_name(const char* iface) {
  std::string name(kDescBase);
  if (iface != nullptr) {
    name += '_';
    name += iface;
  }
  name += ".xml";
  return name;
}

std::string beacon_description(uint16_t serial_number, std::string_view model_text, const char* iface) {
  const std::string model = xml_text(model_text);
  std::string out(kHeader);
  out += "<friendlyName>ORVA - " + std::to_string(serial_number) + "</friendlyName>\n";
  out += "\t\t<UDN>uuid:ORVA-" + std::to_string(serial_number) + "-" + model;
  if (iface != nullptr) out += "_" + xml_text(iface);
  out += "</UDN>\n";
  out += "\t\t<serialNumber>" + std::to_string(serial_number) + "</serialNumber>\n";
  out += "\t\t<modelNumber>" + model + "</modelNumber>\n";
  out += kTrailer;
  return out;
}

std::string beacon_desc_url(std::string_view host, int port, std::string_view desc_name) {
  std::string url("http://");
  url += host;
  url += ':';
  url += std::to_string(port);
  url += '/';
  url += desc_name;
  return url;
}

int beacon_iface_address(const char* iface, char* out, size_t out_len) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int rc = -1;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (a->ifa_name == nullptr || std::strcmp(a->ifa_name, iface) != 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, out, static_cast<socklen_t>(out_len)) != nullptr) rc = 0;
    break;
  }
  freeifaddrs(list);
  return rc;
}

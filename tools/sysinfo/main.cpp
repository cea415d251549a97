// orva-sysinfo: reads and writes named fields of the shared records of a running camera.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "common/logger.h"
#include "common/program_info.h"
#include "common/sys_msg_drv.h"
#include "common/sysinfo.h"
#include "fields.h"

namespace {

using sysinfo_fields::Field;
using sysinfo_fields::Layout;

constexpr int kToolClientId = 20;  // reply type of this tool; the programs use 3, 6 and 10

constexpr const char* kUsage =
    "usage: orva-sysinfo get NAME          print one field (link.NAME: the link settings copy)\n"
    "       orva-sysinfo set NAME VALUE    write one field in place\n"
    "       orva-sysinfo dump [sysinfo|local|link]...\n"
    "       orva-sysinfo list              the field names\n"
    "       orva-sysinfo fram-write NAME   have system_server store a sysinfo field in FRAM\n"
    "       orva-sysinfo serial            ask system_server for the serial number\n"
    "       orva-sysinfo --help | --version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Attaches an existing record, never creating one; null with a message when it is absent or short.
void* attach(int key, size_t size, const char* what) {
  int id = shmget(key, 0, 0);
  if (id < 0) {
    std::fprintf(stderr, "orva-sysinfo: no %s segment (key %d): is the camera running?\n", what, key);
    return nullptr;
  }
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < size) {
    std::fprintf(stderr, "orva-sysinfo: %s segment is smaller than %zu bytes\n", what, size);
    return nullptr;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    std::fprintf(stderr, "orva-sysinfo: cannot attach %s: %s\n", what, std::strerror(errno));
    return nullptr;
  }
  return p;
}

struct Target {
  const Field* field = nullptr;
  void* record = nullptr;
};

bool resolve(std::string_view name, Target* t) {
  bool link = name.substr(0, 5) == "link.";
  if (link) name.remove_prefix(5);
  t->field = sysinfo_fields::find(name);
  if (t->field == nullptr || (link && t->field->layout != Layout::sysinfo)) {
    std::fprintf(stderr, "orva-sysinfo: unknown field %.*s (see orva-sysinfo list)\n",
                 static_cast<int>(name.size()), name.data());
    return false;
  }
  if (link) t->record = attach(kLinkSettingsKey, kSysinfoSize, "link settings");
  else if (t->field->layout == Layout::sysinfo) t->record = attach(kSysinfoKey, kSysinfoSize, "sysinfo");
  else t->record = attach(kSysinfoLocalKey, kSysinfoLocalSize, "sysinfo_local");
  return t->record != nullptr;
}

int dump(const std::vector<std::string_view>& which) {
  struct Part {
    const char* name;
    Layout layout;
    int key;
    size_t size;
  };
  const Part parts[] = {{"sysinfo", Layout::sysinfo, kSysinfoKey, kSysinfoSize},
                        {"local", Layout::local, kSysinfoLocalKey, kSysinfoLocalSize},
                        {"link", Layout::sysinfo, kLinkSettingsKey, kSysinfoSize}};
  for (std::string_view w : which) {
    bool known = false;
    for (const Part& p : parts) known = known || w == p.name;
    if (!known) return usage();
  }
  for (const Part& p : parts) {
    if (!which.empty() && std::find(which.begin(), which.end(), p.name) == which.end()) continue;
    void* rec = attach(p.key, p.size, p.name);
    if (rec == nullptr) return 1;
    for (const Field& f : sysinfo_fields::all())
      if (f.layout == p.layout)
        std::printf("%s.%s = %s\n", p.name, f.name, sysinfo_fields::format(f, rec).c_str());
    shmdt(rec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Only in the command's place: a field's value may be any text.
  if (const ProgramInfo info = program_info_request(2, argv, ""); info != ProgramInfo::none)
    return program_info_print(info, "orva-sysinfo", kUsage);
  std::string_view cmd = argv[1];
  if (cmd == "list" && argc == 2) {
    for (const Field& f : sysinfo_fields::all())
      std::printf("%-28s %-8s offset %5zu width %3zu\n", f.name,
                  f.layout == Layout::sysinfo ? "sysinfo" : "local", f.offset, f.width);
    return 0;
  }
  if (cmd == "dump") return dump(std::vector<std::string_view>(argv + 2, argv + argc));
  if (cmd == "get" && argc == 3) {
    Target t;
    if (!resolve(argv[2], &t)) return 1;
    std::printf("%s\n", sysinfo_fields::format(*t.field, t.record).c_str());
    return 0;
  }
  if (cmd == "set" && argc == 4) {
    Target t;
    if (!resolve(argv[2], &t)) return 1;
    std::string error;
    if (!sysinfo_fields::parse(*t.field, argv[3], t.record, &error)) {
      std::fprintf(stderr, "orva-sysinfo: %s: %s\n", argv[2], error.c_str());
      return 1;
    }
    return 0;
  }
  if ((cmd == "fram-write" && argc == 3) || (cmd == "serial" && argc == 2)) {
    const Field* f = nullptr;
    if (cmd == "fram-write") {
      f = sysinfo_fields::find(argv[2]);
      if (f == nullptr || f->layout != Layout::sysinfo) {
        std::fprintf(stderr, "orva-sysinfo: %s is not a sysinfo field\n", argv[2]);
        return 1;
      }
    }
    logger_init("orva-sysinfo");
    if (sys_msg_init(kSysMsgKey, kToolClientId) < 0) {
      std::fprintf(stderr, "orva-sysinfo: cannot open the system_server client\n");
      return 1;
    }
    int rc;
    if (f != nullptr) {
      rc = sys_write_fram(static_cast<int>(f->offset), static_cast<int>(f->width));
      if (rc == 0) std::printf("%s (%zu bytes at offset %zu) stored in FRAM\n", f->name, f->width, f->offset);
    } else {
      uint16_t serial = 0;
      rc = sys_read_serial_number(&serial);
      if (rc == 0) std::printf("%u\n", serial);
    }
    sys_msg_exit();
    if (rc != 0) std::fprintf(stderr, "orva-sysinfo: system_server refused the request\n");
    return rc == 0 ? 0 : 1;
  }
  return usage();
}

// The camera clock from the datalogger's: seconds since 1990 to the date fields of the settings
// image, and the request that has system_server set the clock from them.
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/logger.h"
#include "common/sornet_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_process.h"
#include "link/sornet_state.h"

namespace {
constexpr const char* kModule = "External_Calls";
}

sornet_date_t sornet_time_to_date(uint32_t seconds_since_1990) {
  // 64-bit arithmetic: the sum passes 2^32 in 2106 and 32-bit time_t in 2038.
  const uint64_t t = uint64_t{seconds_since_1990} + kSecondsFrom1970To1990;
  const uint64_t days = t / 86400;
  const uint64_t rem = t % 86400;
  // Civil date from a day count (proleptic Gregorian, epoch 1970-01-01).
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  sornet_date_t d;
  d.year = static_cast<uint16_t>(year);
  d.month = static_cast<uint16_t>(month);
  d.day = static_cast<uint16_t>(day);
  d.weekday = static_cast<uint16_t>((days + 4) % 7 + 1);
  d.hour = static_cast<uint16_t>(rem / 3600);
  d.minute = static_cast<uint16_t>(rem % 3600 / 60);
  d.second = static_cast<uint16_t>(rem % 60);
  return d;
}

void sornet_set_date(const sornet_date_t& d) {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  settings_image_t& img = settings_image();
  img.date_year = d.year;
  img.date_month = d.month;
  img.date_day = d.day;
  img.date_weekday = static_cast<uint8_t>(d.weekday);
  img.date_hour = d.hour;
  img.date_minute = d.minute;
  img.date_second = d.second;
}

void sornet_date_from_localtime() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  sornet_set_date({static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                   static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_wday + 1),
                   static_cast<uint16_t>(tm.tm_hour), static_cast<uint16_t>(tm.tm_min),
                   static_cast<uint16_t>(tm.tm_sec)});
}

int sornet_inform_time(sornet_link& link) {
  int32_t words[7];
  {
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    const settings_image_t& img = settings_image();
    words[0] = img.date_second;
    words[1] = img.date_minute;
    words[2] = img.date_hour;
    words[3] = img.date_day;
    words[4] = img.date_month - 1;
    words[5] = img.date_year - 1900;
    words[6] = 0;
  }
  if (link.sysinfo != nullptr) std::memcpy(link.sysinfo->time_to_set, words, sizeof words);
  LOG_LINE(kModule, kLogLevelInfo, "Inform system_server to update time\n");
  link.peer.update_time();
  return 0;
}

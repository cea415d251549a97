// The built-in profile: a camera on a field mast, linked to its datalogger over RS-232 at 115200.
#include "profile.h"

#include <arpa/inet.h>

#include <cstring>

namespace sim {

void default_settings(sysinfo_t* s) {
  std::memset(s, 0, sizeof *s);
  s->net_dhcp = 0;
  s->net_ipaddr = inet_addr("192.168.10.50");
  s->net_netmask = inet_addr("255.255.255.0");
  s->net_gateway = inet_addr("192.168.10.1");
  s->net_dns = inet_addr("192.168.10.1");
  s->web_port = 80;
  s->clock_sync_after_transfer = 1;
  s->SN_rs232baudrate = 0;  // 115200
  s->SN_rs485baudrate = 0;  // 115200
  s->SN_sornetport = 2;     // RS-232
  s->SN_sornetaddr = 2;
  s->SN_sornetdestaddr = 1;
  s->SN_commdelay = 2;
  s->SN_sornetsecuritycode = 0;
  s->SN_sornetneighbouraddr = 1;
  field_set_text(s->image_settings[0].artist, "Alder Creek field station");
  field_set_text(s->image_settings[0].comment, "Mast 3, looking south-east over the wetland plots");
  field_set_text(s->image_settings[1].artist, "Alder Creek field station");
  field_set_text(s->image_settings[1].comment, "Vegetation survey, plot B");
  s->wb_red_gain = 412;
  s->wb_green_gain = 256;
  s->wb_blue_gain = 338;
  s->wb_colour_temp = 1;  // daylight matrix; class 3 is the monochrome one
  s->gps_latitude = 46.80237;
  s->gps_longitude = 9.83547;
  s->gps_altitude = 1562.0;
  s->gps_img_direction = 135.0;
  s->gps_dest_bearing = 140.5;
  s->gps_altitude_below = 0;
  s->gps_img_direction_ref = 'T';
  s->gps_dest_bearing_ref = 'T';
}

void default_local(sysinfo_local_t* l, uint16_t serial) {
  std::memset(l, 0, sizeof *l);
  l->serial_number = serial;
  field_set_text(l->model_text, "ORVA5-2.4.1");  // no blank: it becomes part of the UPnP UDN
  l->defroster = 0;
  l->camera_status_a = 0x0011;
  l->camera_status_b = 0x0002;
  l->camera_status_c = 1;
  l->camera_flag_0 = 1;
  l->sensor_mode = 1;
  l->sensor_settle_flag = 0;
  l->temperature = 21.5f;
  l->humidity = 48.0f;
  l->sensor_red_gain = 0x01A0;
  l->sensor_green_gain = 0x0100;
  l->sensor_blue_gain = 0x0160;
  l->sensor_exposure = 1200;
  l->sensor_exposure_prev = 0;
  l->sensor_gain = 64;
  l->sensor_gain_prev = 0;
  l->sensor_brightness = 70;
  l->exposure_go = 1;
  for (auto& g : l->ipipe_wb_gain) g = 256;
  l->ipipe_digital_gain = 340;
}

}  // namespace sim

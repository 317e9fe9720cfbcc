#include "x11_screen_info.hpp"

#include <xcb/randr.h>

#include <algorithm>

#include "base/sprintf.hpp"

namespace capture {

base::Result<XPixelFormat> rootPixelFormat(const XConnection& conn) {
  const xcb_screen_t* screen = conn.screen();
  XPixelFormat format;
  for (auto it = xcb_setup_pixmap_formats_iterator(conn.setup()); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth != screen->root_depth) continue;
    format.bitsPerPixel = it.data->bits_per_pixel;
    format.scanlinePad = it.data->scanline_pad;
  }
  if (format.bitsPerPixel == 0 || format.scanlinePad == 0 || format.scanlinePad % 8 != 0)
    return base::fail(base::sprintf("X ekraninin derinligi %d icin bicim yok", static_cast<int>(screen->root_depth)));
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && visual == nullptr; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
  if (visual == nullptr) return base::fail("X ekraninin gorseli bulunamadi");
  auto order = x11PixelOrder(format.bitsPerPixel, visual->red_mask, visual->green_mask, visual->blue_mask,
                             conn.setup()->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST);
  if (!order) return std::unexpected(order.error());
  format.order = *order;
  return format;
}

base::Result<bool> hasRandrMonitors(XConnection& conn) {
  auto ext = conn.extension(&xcb_randr_id);
  if (!ext) return std::unexpected(ext.error());
  if (!(*ext)->present) return false;
  auto version = conn.await<xcb_randr_query_version_reply_t>(xcb_randr_query_version(conn.get(), 1, 5));
  if (!version) return std::unexpected(version.error());
  return (*version)->major_version > 1 || ((*version)->major_version == 1 && (*version)->minor_version >= 5);
}

base::Result<std::vector<DisplayRect>> listDisplays(XConnection& conn, bool monitors) {
  const xcb_screen_t* screen = conn.screen();
  std::vector<DisplayRect> displays;
  if (monitors) {
    auto reply = conn.await<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(conn.get(), screen->root, 1));
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::pair<bool, DisplayRect>> found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const auto& m = *it.data;
      if (m.width == 0 || m.height == 0) continue;
      found.emplace_back(m.primary != 0, DisplayRect{m.x, m.y, m.x + m.width, m.y + m.height});
    }
    std::stable_partition(found.begin(), found.end(), [](const auto& f) { return f.first; });
    for (const auto& f : found) {
      if (static_cast<int>(displays.size()) == kMaxDisplays) break;
      displays.push_back(f.second);
    }
  }
  if (displays.empty()) displays.push_back(DisplayRect{0, 0, screen->width_in_pixels, screen->height_in_pixels});
  return displays;
}

}  // namespace capture

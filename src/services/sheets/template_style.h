// The look of the header row that every template workbook of the sheet imports shares.
#pragma once

#include "utils/xlsx_writer.h"

namespace qv::services {

// A solid dark-blue fill with a bold white font, centred both ways and wrapped.
inline utils::XlsxCellStyle template_header_style() {
  return {.fill_rgb = 0x1F4E78,
          .font_rgb = 0xFFFFFF,
          .bold = true,
          .center = true,
          .vcenter = true,
          .wrap = true};
}

}  // namespace qv::services

// The value rules of the reader: plain number text, date formats, serial dates of
// both date systems, ISO dates, escapes and cell references.
#include <gtest/gtest.h>

#include "app/xlsx_reader/cell_text.h"

namespace {

using app::xlsx::FormatKind;

TEST(CellText, NumbersReadInTheirPlainForm) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"},
      {12.5, "12.5"},
      {-3, "-3"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1.5e-7, "0.00000015"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {19.9, "19.9"},
      {1000000, "1000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(app::xlsx::number_text(value), text) << value;
}

TEST(CellText, FormatKindsOfBuiltInAndCustomCodes) {
  const std::tuple<int, const char*, FormatKind> cases[] = {
      {14, "", FormatKind::kDate},
      {22, "", FormatKind::kDate},
      {57, "", FormatKind::kDate},  // CJK year-month
      {20, "", FormatKind::kTime},
      {0, "", FormatKind::kNumber},
      {4, "", FormatKind::kNumber},
      {164, "General", FormatKind::kNumber},
      {164, "yyyy\\-mm\\-dd", FormatKind::kDate},
      {164, "yyyy\"年\"m\"月\"d\"日\"", FormatKind::kDate},
      {164, "[$-804]yyyy/m/d h:mm", FormatKind::kDate},
      {164, "hh:mm", FormatKind::kTime},
      {164, "[h]:mm:ss", FormatKind::kTime},
      {164, "h:mm AM/PM", FormatKind::kTime},
      {164, "mmm", FormatKind::kDate},
      {164, "#,##0.00;[Red]-#,##0.00", FormatKind::kNumber},
      {164, "0.00E+00", FormatKind::kNumber},
      {164, "\"day\" 0", FormatKind::kNumber},  // quoted text is no date
      {164, "0\\d", FormatKind::kNumber},       // escaped character
      {164, "@", FormatKind::kNumber},
  };
  for (const auto& [id, code, kind] : cases)
    EXPECT_EQ(app::xlsx::format_kind(id, code), kind) << id << " " << code;
}

TEST(CellText, SerialDatesInBothSystems) {
  using app::xlsx::serial_date_text;
  EXPECT_EQ(serial_date_text(45413, false, FormatKind::kDate), "2024-05-01 00:00:00");
  EXPECT_EQ(serial_date_text(45413.3543402778, false, FormatKind::kDate), "2024-05-01 08:30:15");
  EXPECT_EQ(serial_date_text(43951, true, FormatKind::kDate), "2024-05-01 00:00:00");
  EXPECT_EQ(serial_date_text(1, false, FormatKind::kDate), "1900-01-01 00:00:00");
  EXPECT_EQ(serial_date_text(59, false, FormatKind::kDate), "1900-02-28 00:00:00");
  EXPECT_EQ(serial_date_text(61, false, FormatKind::kDate), "1900-03-01 00:00:00");
  EXPECT_EQ(serial_date_text(0.5208333333, false, FormatKind::kTime), "12:30:00");
  EXPECT_EQ(serial_date_text(45413.999999, false, FormatKind::kDate), "2024-05-02 00:00:00");
  EXPECT_EQ(serial_date_text(-1, false, FormatKind::kDate), std::nullopt);
  EXPECT_EQ(serial_date_text(1e12, false, FormatKind::kDate), std::nullopt);
}

TEST(CellText, IsoDatesEscapesAndReferences) {
  EXPECT_EQ(app::xlsx::iso_date_text("2024-05-01"), "2024-05-01 00:00:00");
  EXPECT_EQ(app::xlsx::iso_date_text("2024-05-01T08:30:15.250Z"), "2024-05-01 08:30:15");
  EXPECT_EQ(app::xlsx::iso_date_text("2024-05-01T08:30"), "2024-05-01 08:30:00");
  EXPECT_EQ(app::xlsx::iso_date_text("五月"), "五月");

  EXPECT_EQ(app::xlsx::decode_escapes("a_x000D_b_x005F_x000D_"), "a\rb_x000D_");
  EXPECT_EQ(app::xlsx::decode_escapes("_x4E2D_文_xZZZZ_"), "中文_xZZZZ_");

  const std::tuple<const char*, bool, int, int> refs[] = {
      {"A1", true, 0, 0},        {"B12", true, 1, 11},
      {"$AA$3", true, 26, 2},    {"XFD1048576", true, 16383, 1048575},
      {"XFE1", false, 0, 0},     {"A0", false, 0, 0},
      {"A1048577", false, 0, 0}, {"12", false, 0, 0},
      {"A1B", false, 0, 0},      {"", false, 0, 0},
  };
  for (const auto& [ref, ok, col, row] : refs) {
    int c = -1, r = -1;
    ASSERT_EQ(app::xlsx::parse_cell_ref(ref, c, r), ok) << ref;
    if (ok) {
      EXPECT_EQ(std::make_pair(c, r), std::make_pair(col, row)) << ref;
    }
  }
}

}  // namespace

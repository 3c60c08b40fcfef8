/* Spreadsheet fixtures written by libxlsxwriter (never by our own reader's code).
 *
 *   xlsx_fixture_writer OUTPUT_DIR
 * writes the fixtures of the spreadsheet reader tests:
 *   lxw_types.xlsx  shared strings, numbers, dates and times with built-in and custom
 *                   formats, booleans, formulas with cached values, a rich string,
 *                   two blank leading rows, repeated and blank-marker headers, sparse
 *                   and empty rows
 *   lxw_rows.xlsx   constant-memory mode (inline strings): the one column "title"
 *                   and 2001 data rows
 *   xlsx_fixture_writer --from-tsv INPUT.tsv OUTPUT.xlsx
 * writes one sheet holding the UTF-8 text of INPUT, lines as rows and tab-separated
 * fields as string cells (an empty field leaves its cell out).
 * Exit status 0 on success. */
#include <stdio.h>
#include <string.h>
#include <xlsxwriter.h>

static int types(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/lxw_types.xlsx", dir);
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "商品表");
  lxw_format* ymd = workbook_add_format(wb);
  format_set_num_format(ymd, "yyyy-mm-dd");
  lxw_format* hm = workbook_add_format(wb);
  format_set_num_format(hm, "hh:mm");
  lxw_format* full = workbook_add_format(wb);
  format_set_num_format(full, "yyyy/m/d h:mm:ss");
  lxw_format* cn = workbook_add_format(wb);
  format_set_num_format(cn, "yyyy\"年\"m\"月\"d\"日\"");
  lxw_format* builtin = workbook_add_format(wb);
  format_set_num_format_index(builtin, 14);
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00;[Red]-#,##0.00");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);

  /* Rows 1 and 2 stay empty; the header is row 3. */
  const char* head[] = {"价格", NULL,   "价格",     "none",   "价格", "日期", "时间",
                        "上架", "公式", "文本公式", "富文本", "NULL", "小数"};
  for (int c = 0; c < 13; c++)
    if (head[c]) worksheet_write_string(ws, 2, c, head[c], NULL);

  lxw_datetime may1 = {2024, 5, 1, 0, 0, 0};
  lxw_datetime half_past_noon = {0, 0, 0, 12, 30, 0};
  lxw_datetime new_year_eve = {2024, 12, 31, 23, 59, 59};
  lxw_datetime national_day = {2023, 10, 1, 0, 0, 0};

  worksheet_write_number(ws, 3, 0, 12, NULL);
  worksheet_write_string(ws, 3, 1, "不在任何列", NULL);
  worksheet_write_string(ws, 3, 2, "  带空格  ", NULL);
  worksheet_write_string(ws, 3, 3, "none 列", NULL);
  worksheet_write_number(ws, 3, 4, 0.1, NULL);
  worksheet_write_datetime(ws, 3, 5, &may1, ymd);
  worksheet_write_datetime(ws, 3, 6, &half_past_noon, hm);
  worksheet_write_boolean(ws, 3, 7, 1, NULL);
  worksheet_write_formula_num(ws, 3, 8, "=A4*2", NULL, 24);
  worksheet_write_formula_str(ws, 3, 9, "=\"a\"&\"b\"", NULL, "ab");
  lxw_rich_string_tuple red = {.format = bold, .string = "红色"};
  lxw_rich_string_tuple rest = {.format = NULL, .string = " 加粗"};
  lxw_rich_string_tuple* runs[] = {&red, &rest, NULL};
  worksheet_write_rich_string(ws, 3, 10, runs, NULL);
  worksheet_write_number(ws, 3, 12, 1.5e-7, NULL);

  /* Sparse: only three cells. */
  worksheet_write_number(ws, 4, 4, -3, money);
  worksheet_write_datetime(ws, 4, 5, &new_year_eve, full);
  worksheet_write_boolean(ws, 4, 7, 0, NULL);

  /* Values only under columns that name nothing: skipped. */
  worksheet_write_string(ws, 5, 1, "x", NULL);
  worksheet_write_string(ws, 5, 3, "y", NULL);
  worksheet_write_string(ws, 5, 11, "z", NULL);
  /* Formatted but empty cells: skipped. */
  worksheet_write_blank(ws, 6, 0, bold);
  worksheet_write_blank(ws, 6, 5, ymd);

  worksheet_write_string(ws, 7, 0, "last", NULL);
  worksheet_write_datetime(ws, 7, 5, &national_day, cn);
  worksheet_write_datetime(ws, 7, 6, &may1, builtin);

  /* A second sheet that must not be read. */
  lxw_worksheet* other = workbook_add_worksheet(wb, "其他");
  worksheet_write_string(other, 0, 0, "别的表", NULL);
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

static int rows(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/lxw_rows.xlsx", dir);
  lxw_workbook_options options = {.constant_memory = LXW_TRUE, .tmpdir = (char*)dir};
  lxw_workbook* wb = workbook_new_opt(path, &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, NULL);
  worksheet_write_string(ws, 0, 0, "title", NULL);
  char text[64];
  for (int r = 1; r <= 2001; r++) {
    snprintf(text, sizeof text, "商品%d", r);
    worksheet_write_string(ws, r, 0, text, NULL);
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

static int from_tsv(const char* input, const char* output) {
  FILE* in = fopen(input, "rb");
  if (!in) return 1;
  lxw_workbook* wb = workbook_new(output);
  lxw_worksheet* ws = workbook_add_worksheet(wb, NULL);
  char field[8192];
  size_t len = 0;
  int row = 0, col = 0, ch;
  for (;;) {
    ch = fgetc(in);
    if (ch == '\t' || ch == '\n' || ch == EOF) {
      field[len] = 0;
      if (len > 0) worksheet_write_string(ws, row, col, field, NULL);
      len = 0;
      if (ch == '\t') {
        col++;
      } else {
        row++;
        col = 0;
        if (ch == EOF) break;
      }
    } else if (ch != '\r' && len + 1 < sizeof field) {
      field[len++] = (char)ch;
    }
  }
  fclose(in);
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--from-tsv") == 0) return from_tsv(argv[2], argv[3]);
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  return types(argv[1]) | rows(argv[1]);
}

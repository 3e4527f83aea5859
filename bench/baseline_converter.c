/* kalvero_baseline <calibration file> <subsystem> <input file>: the same CSV as
   kalvero on standard output, written the literal way in plain C: the
   calibration read with fgets and sscanf, the records a byte at a time with
   getc, one fprintf per value. It exists only to be measured against. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Turns one binary file of sampled channel counts into CSV text on standard output. The
   calibration goes first into a table indexed by channel number; main then reads the header,
   prints the heading lines and loops over the records, converting counts through that table. A
   channel the calibration lacks gets an identity entry on first use, which happens while the units
   line is printed, so the table must be loaded before that point. */
struct channel {
  char name[16];
  char units[16];
  double c[6]; /* c0..c5 */
  int defined;
};

/* Static storage starts zeroed, so defined is 0 until the loader or ensure_channel fills an entry. */
static struct channel table[256];

static void load_calibration(const char* path, const char* subsystem) {
  FILE* file = fopen(path, "r");
  char line[200];
  int in_section = 0;
  if (file == NULL) {
    perror(path);
    return;
  }
  while (fgets(line, sizeof line, file) != NULL) {
    unsigned int n;
    char name[15], units[15], word[41];
    double c[6] = {0, 0, 0, 0, 0, 0};
    int six = 0, three = 0;
    if (strncmp(line, "NOTES", 5) == 0) {
      break;
    }
    if (in_section) {
      /* The long form runs from the fifth power down to the constant. On a three-number line the
         fourth %le meets the units text, the count falls short of 9, and the short form, constant
         first, is tried. */
      six = sscanf(line, " %x %14c %le %le %le %le %le %le %14[^\n]", &n, name, &c[5], &c[4],
                   &c[3], &c[2], &c[1], &c[0], units) == 9;
      if (!six) {
        /* The failed scan may have left the short line's numbers in these three; c[0] to c[2] are
           overwritten by the next scan. */
        c[3] = c[4] = c[5] = 0.0;
        three = sscanf(line, " %x %14c %le %le %le %14[^\n]", &n, name, &c[0], &c[1], &c[2],
                       units) == 6;
      }
    }
    if ((six || three) && n <= 0xFF) {
      int i = 14, k;
      size_t u;
      if (table[n].defined) {
        fprintf(stderr, "Channel %02X redefined.\n", n);
      }
      /* %14c stores 14 characters and no terminator. */
      name[14] = '\0';
      while (i > 0 && name[i - 1] == ' ') name[--i] = '\0';
      u = strlen(units);
      while (u > 0 && strchr(" \t\n\v\f\r", units[u - 1]) != NULL) units[--u] = '\0';
      strcpy(table[n].name, name);
      strcpy(table[n].units, units);
      for (k = 0; k < 6; ++k) table[n].c[k] = c[k];
      table[n].defined = 1;
      continue;
    }
    if (six || three) {
      continue;
    }
    /* A line that is no channel line ends the section unless its first word is the subsystem's
       name. */
    in_section = sscanf(line, "%40s", word) == 1 && strcmp(word, subsystem) == 0;
  }
  fclose(file);
}

/* Low byte first: 34 12 gives 0x1234. At end of file getc yields EOF, which becomes 0xFF here, so
   callers must test the stream. */
static uint32_t read_le_value(FILE* stream, int n) {
  uint32_t value = 0;
  int i;
  for (i = 0; i < n; ++i) value |= (uint32_t)(uint8_t)getc(stream) << (8 * i);
  return value;
}

static struct channel* ensure_channel(int n) {
  if (!table[n].defined) {
    fprintf(stderr, "Uncalibrated channel %02X\n", n);
    snprintf(table[n].name, sizeof table[n].name, "Unknown%02X", n);
    strcpy(table[n].units, "counts");
    memset(table[n].c, 0, sizeof table[n].c);
    table[n].c[1] = 1.0;
    table[n].defined = 1;
  }
  return &table[n];
}

static double convert_sample(uint16_t raw, int n) {
  const struct channel* ch = ensure_channel(n);
  double x = raw, acc = 0.0;
  int k;
  /* Horner's rule: with c0=1, c1=2, c2=3 and a count of 2, acc goes to 6, then 16, and the result
     is 17. */
  for (k = 5; k >= 1; --k) acc = x * (ch->c[k] + acc);
  return acc + ch->c[0];
}

static void time_text(int32_t t, char* out, size_t size) {
  time_t seconds = t;
  struct tm parts;
  gmtime_r(&seconds, &parts);
  strftime(out, size, "%a %b %d %H:%M:%S %Y", &parts);
}

int main(int argc, char** argv) {
  FILE* input;
  int32_t start, end;
  uint16_t interval;
  int count, i;
  uint8_t channels[255];
  uint16_t samples[255];
  uint32_t time_stamp;
  char text[64];
  if (argc != 4) {
    fputs("usage: kalvero_baseline <calibration file> <subsystem> <input file>\n", stderr);
    return 2;
  }
  load_calibration(argv[1], argv[2]);
  input = fopen(argv[3], "rb");
  if (input == NULL) {
    perror(argv[3]);
    return 1;
  }
  start = (int32_t)read_le_value(input, 4);
  end = (int32_t)read_le_value(input, 4);
  interval = (uint16_t)read_le_value(input, 2);
  count = (int)read_le_value(input, 1);
  for (i = 0; i < count; ++i) channels[i] = (uint8_t)read_le_value(input, 1);
  if (start < 568000000 || end < start || count == 0) {
    fputs("cannot read the input\n", stderr);
    return 1;
  }
  printf("\"Converted from file %s by KALVERO %1.2f\"\n", argv[3], 0.03);
  time_text(start, text, sizeof text);
  printf("\"Start time:\",%ld,%s UTC\n", (long)start, text);
  time_text(end, text, sizeof text);
  printf("\"End time:\",%ld,%s UTC\n", (long)end, text);
  putchar(',');
  for (i = 0; i < count; ++i)
    printf(i + 1 < count ? "\"%s\"," : "\"%s\"\n", ensure_channel(channels[i])->units);
  putchar(',');
  for (i = 0; i < count; ++i) printf(i + 1 < count ? "%d," : "%d\n", channels[i]);
  printf("\"Timestamp\",");
  for (i = 0; i < count; ++i)
    printf(i + 1 < count ? "\"%s\"," : "\"%s\"\n", ensure_channel(channels[i])->name);
  time_stamp = (uint32_t)start;
  for (;;) {
    for (i = 0; i < count; ++i) samples[i] = (uint16_t)read_le_value(input, 2);
    /* The test follows a whole record's reads, so a record cut short is dropped, not printed. */
    if (feof(input) || ferror(input)) {
      break;
    }
    fprintf(stdout, "%ld,", (long)(int32_t)time_stamp);
    for (i = 0; i < count; ++i)
      fprintf(stdout, i + 1 < count ? "%lf," : "%lf\n", convert_sample(samples[i], channels[i]));
    time_stamp += interval;
  }
  return fclose(stdout) == 0 ? 0 : 1;
}

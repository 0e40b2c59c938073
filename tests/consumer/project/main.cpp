// Uses a few base helpers through the installed headers and the exported library.
#include <cstdio>

#include "base/clock.h"
#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"

int main() {
  base::Record record;
  record["port"] = 8100;
  const bool ok = base::truthy(record) && base::integer_text(record["port"].get<std::int64_t>()) == "8100" &&
                  base::utc_now().time_since_epoch().count() > 0;
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}

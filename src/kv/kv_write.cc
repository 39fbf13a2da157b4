// The kv write command's handler.
#include "kv/kv_write.h"

#include "kv/kv_sql.h"
#include "writer/stamped_transaction.h"

namespace korvane::commands {

KvWrite::Reply KvWrite::handle(TurnContext& context) {
  // An empty text is still a value and is stored; only an absent one takes the delete, which runs
  // as a single statement outside run_stamped.
  if (!value) return kv_delete_row(context.writer, key);
  return run_stamped(context, [&](std::string_view stamp) -> Result<bool> {
    if (auto put = kv_put_row(context.writer, key, *value, stamp); !put) {
      return fail(std::move(put.error()));
    }
    return true;
  });
}

}  // namespace korvane::commands

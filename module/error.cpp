#include "module/error.h"

#include "module/bson_adapter.h"
#include "module/exceptions.h"

namespace tarvex {

std::string_view PendingError::text() const {
  if (const auto* constant = std::get_if<const char*>(&text_)) return *constant;
  return std::get<std::string>(text_);
}

vorn::Err<PyFailure> PendingError::raise() const { return tarvex::raise(error_type_object(), text()); }

PendingError engine_error_to_py(vorn::EngineError error) { return PendingError::error(error.display()); }
PendingError table_error_to_py(vorn::TableError error) { return PendingError::error(error.display()); }
PendingError open_error_to_py(vorn::OpenError error) { return PendingError::error(error.display()); }
PendingError begin_error_to_py(vorn::BeginError error) { return PendingError::error(error.display()); }
PendingError commit_error_to_py(vorn::CommitFailure error) { return PendingError::error(error.display()); }
PendingError bson_error_to_py(BsonError error) { return PendingError::error(error.display()); }
PendingError message_to_py(std::string text) { return PendingError::error(std::move(text)); }

}  // namespace tarvex

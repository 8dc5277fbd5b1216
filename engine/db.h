#pragma once

// The engine as the Python module sees it: the one engine header the module includes.
// It gathers what the module uses of the engine: the error values and their texts, the
// Result type, the internal-failure exception, the byte and UTF-8 helpers, the poisonable
// locks, the transactions with their table handles and range scans, and the backends.

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/result.h"
#include "engine/base/utf8.h"
#include "engine/base/poisonable.h"
#include "engine/error.h"
#include "engine/transactions.h"
#include "engine/tree_store/page_store/file_backend.h"
#include "engine/tree_store/page_store/in_memory_backend.h"
#include "engine/tree_store/table_error.h"

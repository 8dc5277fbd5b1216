#pragma once

// Transactions: the one write transaction (WriteTxn), read snapshots (ReadTxn), and the
// table handles opened in them (Table, TableView). What Engine::begin_write and
// Engine::begin_read hand out.

#include "engine/read_txn.h"
#include "engine/table_handle.h"
#include "engine/write_txn.h"

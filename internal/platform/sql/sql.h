#pragma once

// The database layer's public interface: a pool of MySQL/MariaDB connections
// behind Db, with result sets (Rows), transactions (Tx), statement parameters
// and error categories. Callers include this header; the rest of the
// component's headers are its own.

#include "internal/platform/sql/db.h"
#include "internal/platform/sql/dsn.h"
#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/param.h"
#include "internal/platform/sql/pool_options.h"
#include "internal/platform/sql/rows.h"
#include "internal/platform/sql/statement_counts.h"
#include "internal/platform/sql/tx.h"

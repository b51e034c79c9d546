#pragma once

// The metrics endpoint's transaction families: transactions by outcome, their
// duration, idle-in-transaction and statement histograms per (database, user,
// application), the open-transaction gauges, the idle-in-transaction
// warnings and the repeated statements.

#include <string>

#include "analytics/transaction_metrics.h"
#include "exporter/exposition.h"

namespace bf::exporter {

/// Appends the families (in `format`, without the OpenMetrics "# EOF").
void WriteTransactionFamilies(ExpositionFormat format, const analytics::TransactionSnapshot& snap, std::string& out);

}  // namespace bf::exporter

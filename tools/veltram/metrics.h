// The station's state in Prometheus's text exposition format: what
// `status --prometheus` prints for node_exporter's textfile collector and
// what `exporter` serves on /metrics. One writer for both, so a scrape and
// a file show the same names.
#pragma once

#include <cstddef>

#include "show.h"
#include "veltram_loader.h"

// A bounded text being built; a line that does not fit marks it cut
// instead of writing past the end.
struct MetricsText {
    char* at;
    size_t room;
    size_t used;
    bool cut;
};

// Everything the exports tell at this moment (the status view); false when
// GetNetStatus refuses, as status reports it.
bool ReadStatusView(const VeltramApi& api, StatusView* v);

// Appends every metric of the view, each family with its HELP and TYPE.
void WriteMetrics(MetricsText* out, const StatusView& v);

// Room enough for every family with all 128 sources heard on both nets.
const size_t kMetricsRoom = 256 * 1024;

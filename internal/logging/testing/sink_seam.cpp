#include "logging/testing/sink_seam.h"

#include <utility>

namespace logging {

namespace detail {
// Defined beside the log (logging.cpp), declared only here and there so
// that no header of the program offers it.
Sink ExchangeSink(Sink sink);
}  // namespace detail

Sink testing::SetSink(Sink sink) { return detail::ExchangeSink(std::move(sink)); }

}  // namespace logging

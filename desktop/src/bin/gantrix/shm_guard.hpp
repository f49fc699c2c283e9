#pragma once
// Faults of the shared file. A client that shortens the shared file while a
// request reads or writes it leaves part of the mapping without a file
// behind it, and touching that part raises SIGBUS. While a request runs, the
// handler installed here answers such a fault in the shared file's mapping by
// putting zeroed private memory over the rest of the mapping and noting the
// fault, so the request runs to its end on throw-away bytes and is then
// answered with an error. A SIGBUS anywhere else keeps its usual effect.
#include <optional>

#include "hh_tiled/shm.hpp"

namespace gantrix {

// Installs the handler (once; later calls do nothing).
void install_shm_fault_handler();

// Watches the mapping held in `slot` (its present one, also after a re-map)
// from construction to destruction; `faulted` tells whether it faulted.
class ShmFaultWatch {
public:
    explicit ShmFaultWatch(const std::optional<hh_tiled::MappedShm>& slot);
    ~ShmFaultWatch();
    ShmFaultWatch(const ShmFaultWatch&) = delete;
    ShmFaultWatch& operator=(const ShmFaultWatch&) = delete;
    bool faulted() const;
};

}  // namespace gantrix

// The Solve-and-Align worker's entry. The star pairing, fits and rendering of
// the aligned layer are not in this build: the entry reports the step it
// stops at and answers an error the host shows.
#include "main/align_flow.hpp"

namespace brevant::align {

void run_worker(const Job& job, const Proxy& proxy, const WorkerInputs& inputs, const AlignProgress& progress) {
    (void)job;
    (void)inputs;
    if (progress) progress("Pairing the stars\u2026");
    proxy->post(ev::AlignDone{std::string("Aligning a layer to its reference is not in this build yet.")});
}

}  // namespace brevant::align

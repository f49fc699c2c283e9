// The Solve-and-Align worker's entry: the worker's run in the job folder with
// the shell's solve service, its outcome posted as Ev::AlignDone.
#include "main/align_flow.hpp"

namespace brevant::align {

void run_worker(const Job& job, const Proxy& proxy, const WorkerInputs& inputs, const AlignProgress& progress) {
    AlignRequest request;
    request.frame = {inputs.frame[0], inputs.frame[1], inputs.frame[2], inputs.frame[3]};
    request.layer_origin = inputs.layer_origin;
    request.reference_origin = inputs.reference_origin;
    request.render = inputs.render;
    const ProgressText send = [&](const std::string& text) {
        if (progress) progress(text);
    };
    auto outcome = solve_and_align(
        job.dir, request, [&](const std::function<void(bool)>& reused) { return solve_for_align(job, reused); },
        send);
    if (outcome) proxy->post(ev::AlignDone{std::move(*outcome)});
    else proxy->post(ev::AlignDone{std::move(outcome.error())});
}

}  // namespace brevant::align

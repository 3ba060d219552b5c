// Session start and stop of the compiled script.
// NOTE: placeholder until the probes land: START answers and starts
// nothing; the stop does nothing.
#include "generated/session.h"

#include "kernel/mutex.h"
#include "runtime/transport/transport.h"

namespace orvik {

pid_t _vnt_target;

int probe_start() { return 0; }
void probe_exit() {}

void _vnt_handle_start(struct _vnt_msg_start *st) {
    mutex_lock(&_vnt_transport_mutex);
    if (!_vnt_exit_called) {
        _vnt_target = st->target;
        st->res = probe_start();
        if (st->res >= 0)
            _vnt_probes_started = 1;
        _vnt_ctl_send(VNT_START, st, sizeof(*st));
    }
    mutex_unlock(&_vnt_transport_mutex);
}

} // namespace orvik

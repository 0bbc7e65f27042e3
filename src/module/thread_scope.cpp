// The calling thread's pool scope (common/threads.hpp): where the kernels that would use the
// process-wide pool run their loops for this thread.
#include "common/threads.hpp"
#include "module/binding.hpp"

namespace veskar::py {

VESKAR_FUNCTION(set_thread_scope) {
  const std::uint64_t threads = args.u64("threads");
  return own(PyLong_FromSize_t(set_thread_scope(static_cast<std::size_t>(threads)))).release();
}

}  // namespace veskar::py

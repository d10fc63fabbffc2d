// Fuzz target of the control-request method: the input is a series of
// requests (which client asks, the command word, the argument bytes) made by
// three clients of which one owns a port and a queue.  After every request
// the records must agree; after the clients close nothing may be left.
#include <cstdint>
#include <string>

#include "core/client.h"
#include "frontend/ioctl.h"
#include "tests/fuzz/robust_driver.h"
#include "tests/support/test_host.h"

namespace {

constexpr int FLAGS = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK;
constexpr int NFILES = 3;

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	robust_fuzz_init();
	test_file *files[NFILES];
	for (test_file *&f : files)
		f = test_open(FLAGS);

	alignas(8) uint8_t arg[0x2000] = {};
	snd_seq_port_info port = {};
	port.addr.client = static_cast<uint8_t>(test_client(files[0])->number);
	port.capability = 0x7f;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_PORT, &port);
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_QUEUE, arg);

	robust_source src = robust_source::bytes(data, size);
	std::string why;
	while (!src.exhausted()) {
		test_file *f = files[src.below(NFILES)];
		uint32_t word = robust_ioctl_word(src);
		robust_ioctl_arg(src, word, test_client(f)->number, arg, sizeof(arg));
		test_host_use(f);
		hrw_ioctl(test_host_dev(), FLAGS, word, arg);
		robust_fuzz_require(robust_check(&why), "after a request", why);
	}
	for (test_file *f : files)
		test_close(f);
	robust_fuzz_require(robust_empty(&why), "after closing", why);
	return 0;
}

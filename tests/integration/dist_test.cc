// What make install puts into a system: the daemon, its manual and its
// systemd unit, laid out under DESTDIR and PREFIX and taken away again by
// make uninstall; the manual lints clean and documents every option of the
// usage text; the unit passes systemd-analyze where systemd is installed.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

const std::string kSource = HRW_SOURCE_DIR;
const std::string kManual = kSource + "/dist/harrowd.8";

bool
exited_zero(const hrw_run_result &r)
{
	return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

std::string
build_dir(void)
{
	std::string d = HRW_DAEMON;
	return d.substr(0, d.rfind('/'));
}

std::string
read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

bool
exists(const std::string &path, mode_t *mode = nullptr)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return false;
	if (mode != nullptr)
		*mode = st.st_mode & 07777;
	return true;
}

class DistTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		char tmpl[] = "/tmp/hrw-dist-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}

	void
	TearDown() override
	{
		if (!dir.empty())
			hrw_run({"/bin/rm", "-rf", dir});
	}

	hrw_run_result
	make(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/usr/bin/make", "--no-print-directory", "-C", kSource,
		                                 "BUILD=" + build_dir()};
		argv.insert(argv.end(), args.begin(), args.end());
		return hrw_run(argv);
	}

	std::string dir;
};

TEST_F(DistTest, InstallLaysOutDaemonManualAndUnitAndUninstallTakesThemAway)
{
	struct layout_case {
		std::string prefix, sbin, man, unit;
	};
	// clang-format off
	const layout_case cases[] = {
		{"/usr/local", "/usr/local/sbin/harrowd", "/usr/local/share/man/man8/harrowd.8",
		 "/usr/local/lib/systemd/system/harrowd.service"},
		{"/usr", "/usr/sbin/harrowd", "/usr/share/man/man8/harrowd.8", "/usr/lib/systemd/system/harrowd.service"},
	};
	// clang-format on
	for (const layout_case &c : cases) {
		SCOPED_TRACE(c.prefix);
		hrw_run_result r = make({"install-files", "DESTDIR=" + dir, "PREFIX=" + c.prefix});
		ASSERT_TRUE(exited_zero(r)) << r.out << r.err;
		mode_t mode = 0;
		EXPECT_TRUE(exists(dir + c.sbin, &mode));
		EXPECT_EQ(mode, 0755u);
		EXPECT_TRUE(exists(dir + c.man, &mode));
		EXPECT_EQ(mode, 0644u);
		EXPECT_EQ(read_file(dir + c.man), read_file(kManual));
		std::string unit = read_file(dir + c.unit);
		EXPECT_NE(unit.find("\nExecStart=" + c.sbin + " "), std::string::npos) << unit;
		EXPECT_EQ(unit.find("@SBINDIR@"), std::string::npos) << unit;

		r = make({"uninstall", "DESTDIR=" + dir, "PREFIX=" + c.prefix});
		ASSERT_TRUE(exited_zero(r)) << r.out << r.err;
		EXPECT_FALSE(exists(dir + c.sbin));
		EXPECT_FALSE(exists(dir + c.man));
		EXPECT_FALSE(exists(dir + c.unit));
	}
}

TEST_F(DistTest, ManualLintsCleanAndShowsEveryOptionOfTheUsageText)
{
	hrw_run_result lint = hrw_run({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", kManual});
	EXPECT_TRUE(exited_zero(lint)) << lint.out << lint.err;
	EXPECT_EQ(lint.out + lint.err, "");

	hrw_run_result page = hrw_run({"/usr/bin/mandoc", "-T", "ascii", kManual});
	ASSERT_TRUE(exited_zero(page)) << page.err;
	// Overstruck bold and underlined letters back to plain text.
	std::string text = std::regex_replace(page.out, std::regex(".\b"), "");

	hrw_run_result usage = hrw_run({HRW_DAEMON, "-h"});
	std::vector<char> options;
	std::istringstream in(usage.err);
	for (std::string line; std::getline(in, line);)
		if (line.size() > 2 && line[0] == '\t' && line[1] == '-')
			options.push_back(line[2]);
	EXPECT_EQ(options.size(), 13u) << usage.err;
	for (char o : options) {
		// An entry of the option list: the flag at the start of a line.
		std::regex entry(std::string("\n +-") + o + "( |\n)");
		EXPECT_TRUE(std::regex_search(text, entry)) << "-" << o << " is not in the manual";
	}
}

TEST_F(DistTest, UnitPassesSystemdAnalyze)
{
	const char *tool = "/usr/bin/systemd-analyze";
	if (access(tool, X_OK) != 0)
		GTEST_SKIP() << "systemd-analyze not installed: the unit is not verified";
	// The unit as installed, with the built daemon at ExecStart (the
	// verifier wants an executable there).
	std::string unit = read_file(kSource + "/dist/harrowd.service.in");
	unit = std::regex_replace(unit, std::regex("@SBINDIR@/harrowd"), HRW_DAEMON);
	std::string path = dir + "/harrowd.service";
	std::ofstream(path) << unit;
	hrw_run_result r = hrw_run({tool, "verify", "--man=no", path});
	EXPECT_TRUE(exited_zero(r)) << r.out << r.err;
	EXPECT_EQ(r.out + r.err, "");
}

}  // namespace

//
// Process tests of the PPD's filter routes: cupsfilter (the scheduler's own
// route finder and filter runner, without a scheduler) prints each document
// format through the built PPD, with the distribution's filters beside the
// driver's as on a print server.  Each format takes the driver's route, and
// page-ranges apply on every route, the picture that imagetopdf makes into
// a PDF (application/vnd.cups-pdf) included.
//

#include "kqproc.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kqtest;

namespace {

// The folder of the built filters (kqpdfpages beside them).
std::string builtFilterDir()
{
  std::string path = KQPDFPJL;
  return path.substr(0, path.rfind('/'));
}

//
// 'ServerBin' - A private CUPS ServerBin: every filter of the system, the
// driver's own replaced by the built ones, and a cups-files.conf naming it.
//
class ServerBin
{
public:
  ServerBin()
  {
    std::string filters = dir_.file("serverbin/filter");
    std::string system  = std::string(KQ_CUPS_SERVERBIN) + "/filter";

    EXPECT_EQ(0, mkdir(dir_.file("serverbin").c_str(), 0755)) << strerror(errno);
    EXPECT_EQ(0, mkdir(filters.c_str(), 0755)) << strerror(errno);
    EXPECT_EQ(0, mkdir(dir_.file("tmp").c_str(), 0755)) << strerror(errno);
    for (const std::string &name : dirEntries(system))
      link(system + "/" + name, filters + "/" + name);
    for (const char *name : { "kqpdfpjl", "kqpspjl", "pdftopdfkq" })
    {
      unlink((filters + "/" + name).c_str());
      link(builtFilterDir() + "/" + name, filters + "/" + name);
    }
    writeFile(conf(), "ServerBin " + dir_.file("serverbin") + "\nDataDir " +
                      KQ_CUPS_DATADIR + "\nTempDir " + dir_.file("tmp") + "\n");
  }

  std::string conf() const { return dir_.file("cups-files.conf"); }
  std::string file(const std::string &name) const { return dir_.file(name); }

private:
  static void link(const std::string &target, const std::string &path)
  {
    EXPECT_EQ(0, symlink(target.c_str(), path.c_str())) << path << ": " << strerror(errno);
  }

  TempDir dir_;
};

// The filters cupsfilter started, in order ("INFO: name (PID n) started.").
std::vector<std::string> startedFilters(const std::string &err)
{
  std::vector<std::string> names;
  size_t                   pos = 0;

  while (pos < err.size())
  {
    size_t      nl   = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string name;

    if (matchesAll(line, "INFO: ([a-z0-9]+) \\(PID [0-9]+\\) started\\.", &name))
      names.push_back(name);
    pos = nl == std::string::npos ? err.size() : nl + 1;
  }
  return names;
}

} // namespace

// Every format reaches the printer through the driver's filters, and only
// the pages page-ranges names are printed (and counted).
TEST(PpdRoutes, PageRangesApplyOnEveryRoute)
{
  ASSERT_TRUE(*KQ_CUPSFILTER && *KQ_PS2PDF) << "cupsfilter or ps2pdf not installed";

  ServerBin bin;
  std::string text;

  for (int n = 1; n < 300; n ++)
    text += "line " + std::to_string(n) + "\n";
  writeFile(bin.file("doc.pdf"), pagedPdf(5));
  writeFile(bin.file("doc.ps"), pagedPs(3));
  writeFile(bin.file("doc.txt"), text);
  // A picture printed as a poster: imagetopdf makes 16 pages of it.
  writeFile(bin.file("pic.png"), readFile(std::string(KQ_PROCESS_DIR) + "/../fixtures/"
                                          "poster.png"));

  struct Case
  {
    const char               *name;
    const char               *file;
    const char               *type;
    const char               *extra;    // another option, or ""
    const char               *ranges;
    std::vector<std::string> filters;
    long long                pages;
  };
  const Case cases[] = {
    { "PDF", "doc.pdf", "application/pdf", "", "2-3", { "pdftopdfkq", "kqpdfpjl" }, 2 },
    { "PostScript", "doc.ps", "application/postscript", "", "2-3", { "kqpspjl" }, 2 },
    { "text", "doc.txt", "text/plain", "", "2", { "texttopdf", "pdftopdfkq", "kqpdfpjl" },
      1 },
    { "picture", "pic.png", "image/png", "scaling=400", "2-3",
      { "imagetopdf", "pdftopdfkq", "kqpdfpjl" }, 2 },
    { "picture, every page", "pic.png", "image/png", "scaling=400", "",
      { "imagetopdf", "pdftopdfkq", "kqpdfpjl" }, 16 },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    Command cmd;
    cmd.program = KQ_CUPSFILTER;
    cmd.args    = { "-c", bin.conf(), "-p", KQ_PPD, "-e", "-m", "printer/kqtest",
                    "-i", c.type };
    if (*c.ranges)
      cmd.args.insert(cmd.args.end(), { "-o", std::string("page-ranges=") + c.ranges });
    if (*c.extra)
      cmd.args.insert(cmd.args.end(), { "-o", c.extra });
    cmd.args.push_back(bin.file(c.file));

    Result   r = run(cmd);
    Envelope env;

    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    EXPECT_EQ(c.filters, startedFilters(r.err));
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_EQ(c.pages, pageTotal(r.err)) << printable(r.err, 4000);
  }
}

//
// Replay of fuzz inputs without libFuzzer.
//
// Builds with any compiler, so the ordinary and sanitizer builds run every
// harness over its seed corpus as a unit test: the harnesses keep compiling
// against the filter core, and their seeds keep passing, also where clang
// is missing.  Each argument is an input file or a folder of them.
//

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

//
// Local functions...
//

static int kqReplayFile(const std::string &path);

//
// 'kqReplayFile()' - Run one input file through the harness.
//

static int                              // O - 0 on success, 1 if unreadable
kqReplayFile(const std::string &path)   // I - Input file
{
  FILE *fp = fopen(path.c_str(), "rb");

  if (!fp)
  {
    fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return 1;
  }

  std::vector<uint8_t> data;
  uint8_t              buffer[65536];
  size_t               n;

  while ((n = fread(buffer, 1, sizeof(buffer), fp)) > 0)
    data.insert(data.end(), buffer, buffer + n);

  fclose(fp);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

//
// 'main()' - Replay every input named on the command line.
//

int                                     // O - Exit status
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Input files and folders
{
  int count = 0, status = 0;

  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);

  for (int i = 1; i < argc; i ++)
  {
    DIR *dir = opendir(argv[i]);

    if (!dir)
    {
      status |= kqReplayFile(argv[i]);
      count ++;
      continue;
    }

    std::vector<std::string> names;

    for (struct dirent *entry; (entry = readdir(dir)) != nullptr; )
      if (entry->d_name[0] != '.')
        names.push_back(std::string(argv[i]) + "/" + entry->d_name);

    closedir(dir);

    for (const std::string &name : names)
    {
      status |= kqReplayFile(name);
      count ++;
    }
  }

  printf("replay: %d inputs\n", count);
  return status || count == 0;
}

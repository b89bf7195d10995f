//
// Raster stage of the printer application: images and raster documents
// (JPEG, PNG, PWG raster, Apple raster) become a PDF for the printer.
//
// PAPPL renders such jobs into raster lines and hands them to the driver; the
// lines of each page are compressed into one image of a PDF page of the same
// size, and the finished PDF goes to the printer as any PDF job does.  The
// PDF is written straight into a spool file, one page at a time, so a job of
// many pages needs no more memory than one compression buffer.
//

#include "kqappjob.h"
#include "kqappraster.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

//
// Local types...
//

// The PDF of one raster job while it is being written.
struct KQ_APP_RASTER
{
  char              path[1024] = "";    // spool file
  FILE              *fp        = nullptr;
  std::vector<long> offsets;            // offset of each object (index = number)
  std::vector<int>  pages;              // page object numbers
  z_stream          zs;                 // compressor of the current page
  bool              zs_active  = false;
  bool              failed     = false;
  long              stream_start = 0;   // first byte of the image data
  int               image_obj  = 0;     // object of the current page's image
  unsigned          width = 0, height = 0, xres = 0, yres = 0, bytes_per_line = 0;
  unsigned char     out[65536];         // compressed output buffer

  ~KQ_APP_RASTER()
  {
    if (zs_active)
      deflateEnd(&zs);
    if (fp)
      fclose(fp);
    if (path[0])
      unlink(path);
  }
};

//
// Local functions...
//

static bool kqAppRasterDeflate(KQ_APP_RASTER *r, const unsigned char *data,
                               size_t len, int flush);
static int  kqAppRasterObject(KQ_APP_RASTER *r);

//
// 'kqAppRasterObject()' - Start the next PDF object; returns its number.
//

static int                              // O - Object number
kqAppRasterObject(KQ_APP_RASTER *r)     // I - PDF being written
{
  int num = static_cast<int>(r->offsets.size());

  r->offsets.push_back(ftell(r->fp));
  fprintf(r->fp, "%d 0 obj\n", num);
  return num;
}

//
// 'kqAppRasterDeflate()' - Compress raster data into the image stream.
//

static bool                             // O - true on success
kqAppRasterDeflate(KQ_APP_RASTER       *r,    // I - PDF being written
                   const unsigned char *data, // I - Raster bytes
                   size_t              len,   // I - Their number
                   int                 flush) // I - Z_NO_FLUSH or Z_FINISH
{
  r->zs.next_in  = const_cast<unsigned char *>(data);
  r->zs.avail_in = static_cast<uInt>(len);

  do
  {
    r->zs.next_out  = r->out;
    r->zs.avail_out = sizeof(r->out);

    int status = deflate(&r->zs, flush);

    if (status == Z_STREAM_ERROR)
      return false;

    size_t n = sizeof(r->out) - r->zs.avail_out;

    if (n && fwrite(r->out, 1, n, r->fp) != n)
      return false;
  }
  while (r->zs.avail_out == 0 || (flush == Z_FINISH && r->zs.avail_in > 0));

  return true;
}

//
// 'kqAppRasterStartJob()' - Open the PDF of a raster job.
//

bool                                    // O - true on success
kqAppRasterStartJob(pappl_job_t        *job,     // I - Job
                    pappl_pr_options_t *options, // I - Print options
                    pappl_device_t     *device)  // I - Printer
{
  (void)options;
  (void)device;

  auto *r = new KQ_APP_RASTER;
  int  fd = papplJobOpenFile(job, r->path, sizeof(r->path), nullptr,
                             "kqraster.pdf", "w");

  if (fd < 0 || (r->fp = fdopen(fd, "w")) == nullptr)
  {
    if (fd >= 0)
      close(fd);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to create the PDF of the "
                "raster job: %s", strerror(errno));
    papplJobSetMessage(job, "Unable to create the PDF of the raster job.");
    delete r;
    return false;
  }

  // Objects 1 and 2 (catalog, page tree) are written last.
  fputs("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", r->fp);
  r->offsets.assign(3, 0);
  papplJobSetData(job, r);
  return true;
}

//
// 'kqAppRasterStartPage()' - Start the image of a page.
//

bool                                    // O - true on success
kqAppRasterStartPage(pappl_job_t        *job,     // I - Job
                     pappl_pr_options_t *options, // I - Print options
                     pappl_device_t     *device,  // I - Printer
                     unsigned           page)     // I - Page number
{
  (void)device;
  (void)page;

  auto *r = static_cast<KQ_APP_RASTER *>(papplJobGetData(job));

  if (!r || r->failed)
    return false;

  const auto &h   = options->header;
  const char *cs  = "DeviceRGB";
  const char *dec = "";

  switch (h.cupsColorSpace)
  {
    case CUPS_CSPACE_W :
    case CUPS_CSPACE_SW :
        cs = "DeviceGray";
        break;
    case CUPS_CSPACE_K :
        cs  = "DeviceGray";
        dec = " /Decode [1 0]";
        break;
    default :
        break;
  }

  r->width          = h.cupsWidth;
  r->height         = h.cupsHeight;
  r->xres           = h.HWResolution[0] ? h.HWResolution[0] : 600;
  r->yres           = h.HWResolution[1] ? h.HWResolution[1] : 600;
  r->bytes_per_line = h.cupsBytesPerLine;

  r->image_obj = kqAppRasterObject(r);
  fprintf(r->fp, "<< /Type /XObject /Subtype /Image /Width %u /Height %u "
          "/ColorSpace /%s /BitsPerComponent %u%s /Filter /FlateDecode "
          "/Length %d 0 R >>\nstream\n", r->width, r->height, cs,
          h.cupsBitsPerColor, dec, r->image_obj + 1);
  r->stream_start = ftell(r->fp);

  memset(&r->zs, 0, sizeof(r->zs));
  if (deflateInit(&r->zs, Z_DEFAULT_COMPRESSION) != Z_OK)
  {
    r->failed = true;
    return false;
  }
  r->zs_active = true;
  return true;
}

//
// 'kqAppRasterWriteLine()' - Add one line to the page image.
//

bool                                    // O - true on success
kqAppRasterWriteLine(pappl_job_t         *job,     // I - Job
                     pappl_pr_options_t  *options, // I - Print options
                     pappl_device_t      *device,  // I - Printer
                     unsigned            y,        // I - Line number
                     const unsigned char *line)    // I - Line
{
  (void)options;
  (void)device;
  (void)y;

  auto *r = static_cast<KQ_APP_RASTER *>(papplJobGetData(job));

  if (!r || r->failed || !r->zs_active)
    return false;

  if (!kqAppRasterDeflate(r, line, r->bytes_per_line, Z_NO_FLUSH))
    r->failed = true;

  return !r->failed;
}

//
// 'kqAppRasterEndPage()' - Finish the page: image, its length, content, page.
//

bool                                    // O - true on success
kqAppRasterEndPage(pappl_job_t        *job,     // I - Job
                   pappl_pr_options_t *options, // I - Print options
                   pappl_device_t     *device,  // I - Printer
                   unsigned           page)     // I - Page number
{
  (void)options;
  (void)device;
  (void)page;

  auto *r = static_cast<KQ_APP_RASTER *>(papplJobGetData(job));

  if (!r || r->failed || !r->zs_active)
    return false;

  if (!kqAppRasterDeflate(r, nullptr, 0, Z_FINISH))
  {
    r->failed = true;
    return false;
  }
  deflateEnd(&r->zs);
  r->zs_active = false;

  long   length = ftell(r->fp) - r->stream_start;
  double w      = r->width * 72.0 / r->xres;
  double h      = r->height * 72.0 / r->yres;
  char   content[128];
  int    clen   = snprintf(content, sizeof(content),
                           "q %.3f 0 0 %.3f 0 0 cm /Im0 Do Q\n", w, h);

  fputs("\nendstream\nendobj\n", r->fp);
  kqAppRasterObject(r);
  fprintf(r->fp, "%ld\nendobj\n", length);

  int content_obj = kqAppRasterObject(r);
  fprintf(r->fp, "<< /Length %d >>\nstream\n%sendstream\nendobj\n", clen, content);

  int page_obj = kqAppRasterObject(r);
  fprintf(r->fp, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] "
          "/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>\n"
          "endobj\n", w, h, r->image_obj, content_obj);
  r->pages.push_back(page_obj);

  if (ferror(r->fp))
    r->failed = true;
  return !r->failed;
}

//
// 'kqAppRasterEndJob()' - Finish the PDF and print it.
//

bool                                    // O - true on success
kqAppRasterEndJob(pappl_job_t        *job,     // I - Job
                  pappl_pr_options_t *options, // I - Print options
                  pappl_device_t     *device)  // I - Printer
{
  auto *r = static_cast<KQ_APP_RASTER *>(papplJobGetData(job));

  papplJobSetData(job, nullptr);
  if (!r)
    return false;

  std::unique_ptr<KQ_APP_RASTER> owner(r);

  if (papplJobIsCanceled(job))
    return false;

  if (r->failed || r->zs_active || r->pages.empty())
  {
    papplJobSetMessage(job, "The raster document could not be turned into a "
                       "PDF for the printer.");
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                       PAPPL_JREASON_NONE);
    return false;
  }

  r->offsets[2] = ftell(r->fp);
  fputs("2 0 obj\n<< /Type /Pages /Kids [", r->fp);
  for (int page : r->pages)
    fprintf(r->fp, " %d 0 R", page);
  fprintf(r->fp, " ] /Count %d >>\nendobj\n", static_cast<int>(r->pages.size()));

  r->offsets[1] = ftell(r->fp);
  fputs("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n", r->fp);

  long xref = ftell(r->fp);

  fprintf(r->fp, "xref\n0 %d\n0000000000 65535 f \n",
          static_cast<int>(r->offsets.size()));
  for (size_t i = 1; i < r->offsets.size(); i ++)
    fprintf(r->fp, "%010ld 00000 n \n", r->offsets[i]);
  fprintf(r->fp, "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n",
          static_cast<int>(r->offsets.size()), xref);

  bool written = !ferror(r->fp);

  written = (fclose(r->fp) == 0) && written;
  r->fp   = nullptr;

  if (!written)
  {
    papplJobSetMessage(job, "Unable to write the PDF of the raster job: the "
                       "spool folder may be full.");
    return false;
  }

  // PAPPL renders every copy of an image itself; a raster document holds
  // one copy and the printer makes the others.
  const char *format = papplJobGetFormat(job);
  bool       rendered_copies = format && (!strcmp(format, "image/jpeg") ||
                                          !strcmp(format, "image/png"));

  return kqAppPrintConverted(job, options, device, r->path, rendered_copies);
}

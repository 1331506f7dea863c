/*
 * Uploads spectrum levels to OpenGL and draws them as two images, the panadapter and the
 * waterfall. create() builds two programs around one vertex shader, two float textures and two
 * uniform buffers, and needs a current context. The write methods then refill textures and buffers
 * in place, and paint() binds the whole set for either program, so both pictures share one palette
 * and one parameter block. The add functions queue a paint on a draw list and keep the GPU object
 * alive through their callbacks.
 */
#include "tamrix/ui/spectrum/gl_renderer.hpp"

#include <vector>

#include "host/gl.hpp"
#include "shaders.hpp"
#include "tamrix/ui/gl_paint.hpp"

namespace tamrix::ui::spectrum {

// Zero stands for an object not made yet. The glDelete calls ignore zero, so the destructor can
// run on a set that create() left partly filled after an error.
struct GlSpectrumGpu::Names {
  GLuint waterfall_tex = 0;
  GLuint spectrum_tex = 0;
  GLuint palette_buf = 0;
  GLuint params_buf = 0;
  GLuint waterfall_program = 0;
  GLuint spectrum_program = 0;
  GLuint vao = 0;  // the core profile draws only with a vertex array bound; it has no attributes
};

namespace {

// link() ties the uniform blocks to these binding points and paint() attaches the buffers to the
// same ones, so both must go on using these constants.
constexpr GLuint kPaletteBinding = 0;
constexpr GLuint kParamsBinding = 1;

// GL counts the terminating null in the reported length, so a buffer of that size holds the whole
// log. A length of zero gives an empty string.
std::string shader_log(GLuint object, bool program) {
  GLint len = 0;
  program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &len) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
  std::string log(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) program ? glGetProgramInfoLog(object, len, nullptr, log.data()) : glGetShaderInfoLog(object, len, nullptr, log.data());
  return log;
}

// GL joins prefix and source into one text, so a #version directive has to come at the start of
// the prefix when one is given. On success the caller owns the shader; on failure it is deleted
// here, after its log has been read.
Result<GLuint, std::string> compile(GLenum kind, const char* source, const char* prefix = nullptr) {
  const GLuint s = glCreateShader(kind);
  const char* parts[2] = {prefix, source};
  if (prefix) {
    glShaderSource(s, 2, parts, nullptr);
  } else {
    glShaderSource(s, 1, &source, nullptr);
  }
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    std::string log = shader_log(s, false);
    glDeleteShader(s);
    return Err("spectrum shader does not compile: " + log);
  }
  return s;
}

// The vertex shader stays the caller's, so it can serve several programs; the fragment shader
// lives only for this call. The caller owns the returned program.
Result<GLuint, std::string> link(GLuint vs, const char* fragment_source) {
  auto fs = compile(GL_FRAGMENT_SHADER, fragment_source, shaders::kFragmentCommon);
  if (!fs) return Err(fs.error());
  const GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs.value());
  glLinkProgram(prog);
  // A deleted shader lingers while it is attached to a program, so both are detached first,
  // whether or not the link succeeded.
  glDetachShader(prog, vs);
  glDetachShader(prog, fs.value());
  glDeleteShader(fs.value());
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string log = shader_log(prog, true);
    glDeleteProgram(prog);
    return Err("spectrum shader does not link: " + log);
  }
  glUniformBlockBinding(prog, glGetUniformBlockIndex(prog, "PaletteBlock"), kPaletteBinding);
  glUniformBlockBinding(prog, glGetUniformBlockIndex(prog, "ParamsBlock"), kParamsBinding);
  // glUniform1i acts on the program in use. The values are texture units: 0 and 1 match
  // GL_TEXTURE0 and GL_TEXTURE1 in paint(). A sampler that a program does not use has location -1,
  // which GL ignores.
  glUseProgram(prog);
  glUniform1i(glGetUniformLocation(prog, "waterfall_tex"), 0);
  glUniform1i(glGetUniformLocation(prog, "spectrum_tex"), 1);
  glUseProgram(0);
  return prog;
}

GLuint make_texture(GLsizei w, GLsizei h) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  // One level, no filtering: texelFetch needs a complete texture, not a sampler.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Without initial data the texels would be undefined, and a paint before the first upload would
  // show garbage.
  const std::vector<float> zeros(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, w, h, 0, GL_RED, GL_FLOAT, zeros.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

// Null contents reserve the storage but leave its bytes undefined until write_buffer() fills them.
GLuint make_uniform_buffer(std::size_t size, const void* contents) {
  GLuint b = 0;
  glGenBuffers(1, &b);
  glBindBuffer(GL_UNIFORM_BUFFER, b);
  glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(size), contents, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  return b;
}

// Overwrites from offset 0 and cannot grow the buffer, so the bytes must fit the size given to
// make_uniform_buffer().
void write_buffer(GLuint b, std::span<const std::byte> bytes) {
  glBindBuffer(GL_UNIFORM_BUFFER, b);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), bytes.data());
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

}  // namespace

Result<std::shared_ptr<GlSpectrumGpu>, std::string> GlSpectrumGpu::create() {
  std::shared_ptr<GlSpectrumGpu> gpu(new GlSpectrumGpu());
  gpu->gl_ = std::make_unique<Names>();
  Names& n = *gpu->gl_;
  auto vs = compile(GL_VERTEX_SHADER, shaders::kVertex);
  if (!vs) return Err(vs.error());
  auto wf = link(vs.value(), shaders::kWaterfall);
  // If the waterfall program failed, the second link is skipped and an empty error fills its
  // place; wf is tested first below, so that empty text is not what gets reported.
  auto sp = wf ? link(vs.value(), shaders::kSpectrum) : Result<GLuint, std::string>(Err(std::string()));
  // Both links are done with the vertex shader by now, so it is released before either error
  // return.
  glDeleteShader(vs.value());
  if (!wf) return Err(wf.error());
  if (!sp) {
    // This program is not stored in Names yet, so the destructor would not free it.
    glDeleteProgram(wf.value());
    return Err(sp.error());
  }
  n.waterfall_program = wf.value();
  n.spectrum_program = sp.value();
  n.waterfall_tex = make_texture(static_cast<GLsizei>(kTextureColumns), static_cast<GLsizei>(kWaterfallRows));
  n.spectrum_tex = make_texture(static_cast<GLsizei>(kTextureColumns), 1);
  std::array<std::byte, tamrix::spectrum::kPaletteUniformBytes> palette;
  tamrix::spectrum::write_palette_uniform(WaterfallPalette::Classic, palette);
  n.palette_buf = make_uniform_buffer(palette.size(), palette.data());
  // Starts without contents, so write_params() has to run before the first paint.
  n.params_buf = make_uniform_buffer(sizeof(Params), nullptr);
  glGenVertexArrays(1, &n.vao);
  return gpu;
}

GlSpectrumGpu::~GlSpectrumGpu() {
  if (!gl_) return;
  // Needs the window's context; the application drops the renderer before the window.
  glDeleteTextures(1, &gl_->waterfall_tex);
  glDeleteTextures(1, &gl_->spectrum_tex);
  glDeleteBuffers(1, &gl_->palette_buf);
  glDeleteBuffers(1, &gl_->params_buf);
  glDeleteProgram(gl_->waterfall_program);
  glDeleteProgram(gl_->spectrum_program);
  glDeleteVertexArrays(1, &gl_->vao);
}

// The texture is a ring: the row wraps at kWaterfallRows, so row kWaterfallRows + 2 overwrites row
// 2 and leaves the others alone.
void GlSpectrumGpu::write_waterfall_row(std::uint32_t row, std::span<const float, kTextureColumns> levels) {
  glBindTexture(GL_TEXTURE_2D, gl_->waterfall_tex);
  // Unpack settings belong to the context, and other code may have changed them; a leftover row
  // length would make GL read the levels with the wrong stride.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(row % kWaterfallRows), static_cast<GLsizei>(kTextureColumns), 1, GL_RED,
                  GL_FLOAT, levels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  ++texture_uploads_;
}

// Levels beyond kTextureColumns are dropped. A shorter span replaces just the first texels: three
// levels change columns 0 to 2 and the rest keep their old values. An empty span uploads nothing
// and is not counted.
void GlSpectrumGpu::write_spectrum(std::span<const float> levels) {
  const std::size_t n = std::min<std::size_t>(levels.size(), kTextureColumns);
  if (n == 0) return;
  glBindTexture(GL_TEXTURE_2D, gl_->spectrum_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(n), 1, GL_RED, GL_FLOAT, levels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  ++texture_uploads_;
}

void GlSpectrumGpu::write_palette(std::span<const std::byte, tamrix::spectrum::kPaletteUniformBytes> block) {
  write_buffer(gl_->palette_buf, block);
}

void GlSpectrumGpu::write_params(std::span<const std::byte, sizeof(Params)> block) { write_buffer(gl_->params_buf, block); }

void GlSpectrumGpu::paint(unsigned program) const {
  glUseProgram(program);
  glBindVertexArray(gl_->vao);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, gl_->waterfall_tex);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, gl_->spectrum_tex);
  glBindBufferBase(GL_UNIFORM_BUFFER, kPaletteBinding, gl_->palette_buf);
  glBindBufferBase(GL_UNIFORM_BUFFER, kParamsBinding, gl_->params_buf);
  glEnable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  // Colour blends by source alpha, while alpha itself uses a factor of one so that coverage adds
  // up: 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75, not 0.5.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glFrontFace(GL_CCW);
  // The four vertices carry no attributes, so the vertex shader has to place the corners from
  // built-ins such as gl_VertexID.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Unit 1 is still active here, so it is cleared first; the switch to unit 0 then also leaves
  // that unit active for later code.
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, kPaletteBinding, 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, kParamsBinding, 0);
}

void GlSpectrumGpu::paint_spectrum() const { paint(gl_->spectrum_program); }
void GlSpectrumGpu::paint_waterfall() const { paint(gl_->waterfall_program); }

void add_spectrum_paint(ImDrawList* list, ImVec2 min, ImVec2 max, std::shared_ptr<const GlSpectrumGpu> gpu) {
  // The callback holds its own share of gpu, so the GL objects outlive the caller's pointer for as
  // long as the callback exists.
  add_gl_paint(list, min, max, [gpu = std::move(gpu)] { gpu->paint_spectrum(); });
}

void add_waterfall_paint(ImDrawList* list, ImVec2 min, ImVec2 max, std::shared_ptr<const GlSpectrumGpu> gpu) {
  add_gl_paint(list, min, max, [gpu = std::move(gpu)] { gpu->paint_waterfall(); });
}

}  // namespace tamrix::ui::spectrum

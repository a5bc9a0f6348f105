/*
 * Builds the fixed list of tweaks the page shows, once and on first use, and answers lookups on
 * it. build() fills power, tcp and prio by hand, uses reg() for the registry tweaks and extra()
 * for the rest, and adds them in page order. kWin is a compile-time constant, so each build
 * carries only one platform's texts. The list lives in a function-local static, so pointers from
 * findTweak stay valid for the whole run. regTweakMap and tweakRowList reshape the same entries
 * for the window.
 */
#include "tweakcatalogue.h"

#include "tidewell/os/platform.h"

namespace tw {
namespace {

// Fixed per build, so pick() and the inline choices below never change at run time.
constexpr bool kWin = os::isWindows;

// Platform-dependent text: Windows first.
QString pick(const char* windows, const char* linux) {
  return QString::fromUtf8(kWin ? windows : linux);
}

// Every registry tweak records under "reg_<id>", sits in the "system" group and is available only
// on Windows. Its result messages are built from the title chosen for this platform, e.g. "Modo
// Jogo do Windows ativado." on Windows.
TweakInfo reg(const char* id, const char* title, const char* linuxTitle, const char* desc) {
  TweakInfo t;
  t.id = QString::fromUtf8(id);
  t.key = QStringLiteral("reg_") + t.id;
  t.kind = QStringLiteral("reg");
  t.group = QStringLiteral("system");
  t.title = pick(title, linuxTitle);
  t.desc = QString::fromUtf8(desc);
  t.onMessage = t.title + QStringLiteral(" ativado.");
  t.offMessage = t.title + QStringLiteral(" revertido.");
  t.available = kWin;
  return t;
}

// onLinux marks the extras with a Linux counterpart; without it the entry is unavailable off
// Windows. The off message is derived from the title, while the on message is given explicitly.
// onKind is passed through unchanged (4 for restart-needed).
TweakInfo extra(const char* id, const char* key, const char* group, const char* title, const char* linuxTitle,
                const char* desc, const char* onMessage, int onKind, bool onLinux) {
  TweakInfo t;
  t.id = QString::fromUtf8(id);
  t.key = QString::fromUtf8(key);
  t.kind = QStringLiteral("extra");
  t.group = QString::fromUtf8(group);
  t.title = pick(title, linuxTitle);
  t.desc = QString::fromUtf8(desc);
  t.onMessage = QString::fromUtf8(onMessage);
  t.onKind = onKind;
  t.offMessage = t.title + QStringLiteral(" revertido.");
  t.available = kWin || onLinux;
  return t;
}

QList<TweakInfo> build() {
  QList<TweakInfo> out;
  TweakInfo power;
  // id, key and kind share one string here, so findTweak("power", "power") and the store key
  // agree.
  power.id = power.key = power.kind = QStringLiteral("power");
  power.group = QStringLiteral("essential");
  power.title = QStringLiteral("Plano de energia");
  power.desc = pick("Alto desempenho: a CPU não reduz o clock no meio da partida.",
                    "Perfil de desempenho: a CPU não reduz o clock no meio da partida.");
  power.onMessage = QStringLiteral("Plano de energia de alto desempenho ativado.");
  power.offMessage = QStringLiteral("Plano de energia anterior restaurado.");
  out << power;

  TweakInfo tcp;
  tcp.id = tcp.key = tcp.kind = QStringLiteral("tcp");
  tcp.group = QStringLiteral("essential");
  tcp.title = QStringLiteral("TCP de baixa latência");
  tcp.desc = pick("Confirma cada pacote na hora e envia os pequenos sem esperar.",
                  "O kernel envia os pacotes pequenos sem agrupar e sem frear após pausas.");
  tcp.onMessage = QStringLiteral("Latência TCP reduzida nas suas interfaces.");
  tcp.offMessage = pick("TCP voltou ao padrão do Windows.", "TCP voltou ao padrão do sistema.");
  out << tcp;

  TweakInfo prio;
  // key is left empty: prio keeps no record in the store.
  prio.id = prio.kind = QStringLiteral("prio");
  prio.group = QStringLiteral("essential");
  prio.title = QStringLiteral("Priorizar o jogo");
  prio.desc = QStringLiteral("Navegador, Discord, Spotify e OneDrive passam a usar menos CPU.");
  prio.onMessage = QStringLiteral("Programas em segundo plano agora consomem menos CPU.");
  prio.offMessage = QStringLiteral("Prioridades restauradas.");
  out << prio;

  out << reg("game_mode", "Modo Jogo do Windows", "Modo Jogo do sistema",
             "Prioriza recursos para o jogo em primeiro plano.");
  out << reg("game_dvr_off", "Desativar gravação em segundo plano (Game DVR)",
             "Desativar gravação em segundo plano", "Remove a captura em segundo plano que consome CPU/GPU.");
  // The description differs by platform too, chosen inline because reg() takes a single desc.
  out << reg("mmcss", "Prioridade multimídia/rede", "Prioridade multimídia/rede",
             kWin ? "SystemResponsiveness=0 e sem limitação de rede."
                  : "Sem reserva de CPU para tarefas de fundo.");
  out << reg("delivery_opt_off", "Desativar Otimização de Entrega do Windows Update",
             "Desativar downloads de atualização em segundo plano",
             kWin ? "Windows Update para de usar sua banda em segundo plano."
                  : "Atualizações param de usar sua banda em segundo plano.");

  // Several extras record under a key that differs from their id ("superfetch" under
  // "svc_superfetch"). Lookups therefore use id and kind, while the store uses key.
  out << extra("superfetch", "svc_superfetch", "system", "SuperFetch", "Pré-carregamento de programas",
               "Para o pré-carregamento que disputa o disco com o jogo.", "SuperFetch desativado.", 0, false);
  out << extra("winsearch", "svc_winsearch", "system", "Windows Search", "Indexação da busca",
               "Para a indexação de arquivos durante a partida.", "Indexação da busca desativada.", 0, false);
  out << extra("coreparking", "core_parking", "system", "Core Parking", "Núcleos sempre ativos",
               "Nenhum núcleo da CPU dorme no meio da partida.", "Todos os núcleos ficam sempre ativos.", 0,
               false);
  // onKind 4: this one only takes effect after a restart.
  out << extra("ntfs", "ntfs", "system", "NTFS last-access", "Registro de último acesso",
               "O disco deixa de gravar a hora de cada leitura.", "Registro de acesso a arquivos desativado.",
               4, false);
  out << extra(
      "eee", "eee", "system", "Economia da placa de rede", "Economia da placa de rede",
      "Desliga a economia de energia da placa (Ethernet eficiente). A conexão cai por alguns segundos.",
      "Economia de energia da placa desativada.", 0, true);
  out << extra("perfcounters", "perfcounters", "system", "Contadores de performance",
               "Contadores de performance", "Desliga contadores de sistema que poucos programas usam.",
               "Contadores de performance desativados.", 4, false);
  out << extra("inputlag", "inputlag", "system", "Input lag", "Input lag",
               "Teclado e mouse respondem sem aceleração nem atraso de repetição.",
               "Resposta do teclado/mouse otimizada.", 0, false);
  out << extra("gameprio", "gameprio", "game", "Prioridade do jogo", "Prioridade do jogo",
               "Seus jogos sempre abrem com prioridade alta de CPU.", "Jogo agora roda com prioridade alta.",
               0, false);
  out << extra("gpuperf", "gpuperf", "game", "GPU de alto desempenho", "GPU de alto desempenho",
               "Jogos abertos agora usam a placa de vídeo dedicada.",
               "Jogos agora usam a GPU em desempenho máximo.", 0, false);
  out << extra("qosmark", "qosmark", "game", "QoS do jogo", "QoS do jogo",
               "Marca o tráfego dos seus jogos como prioritário (DSCP 46) para o roteador.",
               "Tráfego do jogo marcado como prioritário.", 0, true);
  out << extra("shaper", "shaper", "game", "Traffic Shaper", "Traffic Shaper",
               "Limita launchers, navegadores e downloads a 25 Mbps; seus jogos ficam livres.",
               "Programas em segundo plano limitados na rede.", 0, true);
  // glibc reads its address order at each lookup: no restart on Linux.
  out << extra("ipv4pref", "ipver", "network", "Prioridade IPv4", "Prioridade IPv4",
               "Conexões preferem IPv4 quando o servidor tem os dois.", "IPv4 priorizado sobre IPv6.",
               kWin ? 4 : 0, true);
  return out;
}

} // namespace

const QList<TweakInfo>& tweakCatalogue() {
  // Built on the first call only. The static's initialisation is thread-safe under C++11, so
  // concurrent first calls build it once.
  static const QList<TweakInfo> catalogue = build();
  return catalogue;
}

// Both id and kind must match, so findTweak("tcp", "extra") returns null even though "tcp" exists
// with kind "tcp".
const TweakInfo* findTweak(const QString& id, const QString& kind) {
  for (const TweakInfo& t : tweakCatalogue())
    if (t.id == id && t.kind == kind)
      return &t;
  return nullptr;
}

QVariantMap regTweakMap() {
  QVariantMap out;
  for (const TweakInfo& t : tweakCatalogue())
    if (t.kind == u"reg")
      out.insert(t.id, QVariantMap{{"title", t.title}, {"desc", t.desc}, {"available", t.available}});
  return out;
}

QVariantList tweakRowList() {
  QVariantList out;
  // Unavailable entries are included as well, so the page can list them as not available on this
  // PC.
  for (const TweakInfo& t : tweakCatalogue())
    out << QVariantMap{{"id", t.id},       {"key", t.key},   {"kind", t.kind},          {"group", t.group},
                       {"title", t.title}, {"desc", t.desc}, {"available", t.available}};
  return out;
}

QString systemName() {
  return pick("Windows", "o sistema");
}

QString autostartTitle() {
  return pick("Iniciar com o Windows", "Iniciar com o sistema");
}

// For example, autostartToast(true) on Linux yields "Inicialização com o sistema ativada".
QString autostartToast(bool on) {
  return pick("Inicialização com o Windows ", "Inicialização com o sistema ") +
         (on ? QStringLiteral("ativada") : QStringLiteral("desativada"));
}

} // namespace tw

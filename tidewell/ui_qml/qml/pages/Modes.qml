import QtQuick
import tw

// One-touch modes. A mode appears once the backend offers both its flag and
// its setter.
PageBase {
    id: page
    objectName: "modesPage"

    function has(name) {
        return !!backend && backend[name] !== undefined
    }
    function call(name, arg) {
        if (backend && typeof backend[name] === "function")
            backend[name](arg)
    }

    readonly property var modes: [
        { title: "Boost automático", prop: "autoBoost", setter: "setAutoBoost",
          desc: "Liga sozinho quando seu jogo abre e desliga quando ele fecha." },
        { title: "HUD em jogo", prop: "hud", setter: "setHud",
          desc: "Ping, perda e FPS numa pílula discreta por cima do jogo." },
        { title: "Multipath", prop: "multipath", setter: "setMultipath",
          desc: "Manda cada pacote por dois caminhos; vale o que chegar primeiro." },
        { title: "Multi-Internet", prop: "multiInternet", setter: "setMultiInternet",
          desc: "Usa uma segunda conexão (Wi-Fi, 4G) como caminho extra." },
        { title: "Anti-stutter", prop: "antiStutter", setter: "setAntiStutter",
          desc: "Timer de 0,5 ms e limpeza da memória em espera contra travadinhas." },
        { title: "Shaper inteligente", prop: "smartShaper", setter: "setSmartShaper",
          desc: "Segura downloads e apps de fundo enquanto o boost está ligado." },
        { title: "Boost de TCP", prop: "tcpBoost", setter: "setTcpBoost",
          desc: "Leva também as conexões TCP do jogo pelo relay." },
        { title: "Status no Discord", prop: "discordPresence", setter: "setDiscordPresence",
          desc: "Mostra no seu perfil do Discord que você joga com o Tidewell." }
    ]

    PageHeader {
        kicker: "02 · MODOS"
        title: "Um toque liga. Um toque desliga. Nada técnico."
    }

    Card {
        width: page.contentW
        height: modeColumn.implicitHeight + 40
        Column {
            id: modeColumn
            width: parent.width
            Repeater {
                model: page.modes
                delegate: TweakRow {
                    required property var modelData
                    objectName: "mode_" + modelData.prop
                    readonly property bool offered: page.has(modelData.prop) && typeof backend[modelData.setter] === "function"
                    visible: offered
                    height: offered ? implicitHeight : 0
                    width: modeColumn.width
                    title: modelData.title
                    description: {
                        if (modelData.prop === "antiStutter") {
                            const st = backend?.antiStutterStats ?? ({})
                            if (st.purges !== undefined)
                                return modelData.desc + " Limpezas: " + st.purges
                        }
                        return modelData.desc
                    }
                    state_: modelData.prop === "discordPresence" && (backend?.discordPresence ?? false)
                            ? ((backend?.discordConnected ?? false) ? "conectado" : "aguardando Discord") : ""
                    stateColor: (backend?.discordConnected ?? false) ? Theme.good : Theme.muted
                    checked: offered ? backend[modelData.prop] === true : false
                    onToggled: on => page.call(modelData.setter, on)
                }
            }
        }
    }

    Row {
        spacing: 16
        Card {
            objectName: "tournamentCard"
            visible: typeof backend?.applyTournamentMode === "function"
            width: (page.contentW - 16) / 2
            height: 150
            Column {
                width: parent.width
                spacing: 10
                SectionTitle { text: "MODO TORNEIO" }
                Text {
                    width: parent.width
                    text: "Tudo no máximo para uma partida que vale: perfil de energia, rede e prioridade do jogo."
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                Row {
                    spacing: 8
                    GradientButton {
                        text: "ATIVAR"
                        enabled: !(backend?.busy ?? false)
                        onClicked: backend.applyTournamentMode()
                    }
                    GhostButton {
                        text: "DESATIVAR"
                        enabled: !(backend?.busy ?? false)
                        onClicked: backend.revertTournamentMode()
                    }
                }
            }
        }
        Card {
            objectName: "cleanRamCard"
            visible: typeof backend?.cleanRam === "function"
            width: (page.contentW - 16) / 2
            height: 150
            Column {
                width: parent.width
                spacing: 10
                SectionTitle { text: "MEMÓRIA" }
                Text {
                    width: parent.width
                    text: "Libera a memória que os programas em segundo plano estão segurando."
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                GhostButton {
                    text: "Limpar RAM agora"
                    onClicked: backend.cleanRam()
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic as C
import tw

// Preferences, relay region, advanced relay settings and the anti-cheat note.
PageBase {
    id: page
    objectName: "accountPage"
    property bool advancedOpen: false

    function has(name) {
        return !!backend && backend[name] !== undefined
    }

    readonly property var prefs: [
        { title: "Iniciar com o Windows", prop: "autostart", setter: "setAutostart",
          desc: "Abre minimizado na bandeja quando você liga o PC." },
        { title: "Boost automático", prop: "autoBoost", setter: "setAutoBoost",
          desc: "Liga sozinho quando seu jogo abre." },
        { title: "HUD em jogo", prop: "hud", setter: "setHud",
          desc: "Ping, perda e FPS por cima do jogo." },
        { title: "Otimizar TCP também", prop: "tcpBoost", setter: "setTcpBoost",
          desc: "Leva as conexões TCP do jogo pelo relay." },
        { title: "Modo leve", prop: "liteMode", setter: "setLiteFx",
          desc: "Desliga os efeitos de fundo — ideal para PCs mais modestos." },
        { title: "Relatórios de erro", prop: "sendReports", setter: "setSendReports",
          desc: "Envia relatórios anônimos quando algo falha." },
        { title: "Atualizações automáticas", prop: "autoUpdate", setter: "setAutoUpdate",
          desc: "Baixa e instala novas versões quando você não está olhando." }
    ]

    PageHeader {
        title: "Conta"
    }

    SectionTitle { text: "Preferências" }
    Card {
        width: page.contentW
        height: prefCol.implicitHeight + 40
        Column {
            id: prefCol
            width: parent.width
            Repeater {
                model: page.prefs
                delegate: TweakRow {
                    required property var modelData
                    objectName: "pref_" + modelData.prop
                    readonly property bool offered: page.has(modelData.prop) && typeof backend[modelData.setter] === "function"
                    visible: offered
                    height: offered ? implicitHeight : 0
                    width: prefCol.width
                    title: modelData.title
                    description: modelData.desc
                    checked: offered ? backend[modelData.prop] === true : false
                    onToggled: on => backend[modelData.setter](on)
                }
            }
        }
    }

    Card {
        objectName: "regionCard"
        visible: page.has("regions") && typeof backend?.setRegion === "function"
        width: page.contentW
        height: regionCol.implicitHeight + 40
        Column {
            id: regionCol
            width: parent.width
            spacing: 8
            Text {
                text: "Região do relay"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: "Onde seus pacotes passam. Automático mede e escolhe o mais rápido."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 12
            }
            Segmented {
                objectName: "regionPicker"
                options: (backend?.regions ?? []).map(r => ({ label: r.label, value: r.id }))
                current: backend?.region ?? ""
                onPicked: value => backend.setRegion(value)
            }
        }
    }

    Card {
        objectName: "advancedCard"
        visible: typeof backend?.saveAdvanced === "function"
        width: page.contentW
        height: advCol.implicitHeight + 40
        Column {
            id: advCol
            width: parent.width
            spacing: 10
            Item {
                width: parent.width
                height: 40
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        text: "Avançado"
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 16
                        font.bold: true
                    }
                    Text {
                        text: "Servidores e chave da conta — só mexa se o suporte pedir."
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                MiniButton {
                    objectName: "advancedToggle"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.advancedOpen ? "fechar" : "abrir"
                    onClicked: {
                        if (!page.advancedOpen) {
                            // Filled once on opening: the one-second refresh
                            // must not overwrite what the user is typing.
                            relaysBox.text = backend?.relaysText ?? ""
                            secretField.text = backend?.secret ?? ""
                        }
                        page.advancedOpen = !page.advancedOpen
                    }
                }
            }
            Column {
                visible: page.advancedOpen
                width: parent.width
                spacing: 10
                Text {
                    text: "Servidores (Nome|host:porta, um por linha)"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                Rectangle {
                    width: parent.width
                    height: 120
                    radius: Theme.rSm
                    color: Theme.surface
                    border.width: 1
                    border.color: relaysBox.activeFocus ? Theme.accent : Theme.border
                    C.ScrollView {
                        anchors.fill: parent
                        anchors.margins: 2
                        C.TextArea {
                            id: relaysBox
                            objectName: "relaysBox"
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 13
                            wrapMode: TextEdit.NoWrap
                            selectByMouse: true
                            background: null
                        }
                    }
                }
                Field {
                    id: secretField
                    objectName: "secretField"
                    width: 360
                    placeholderText: "Chave da conta"
                }
                GradientButton {
                    objectName: "saveAdvanced"
                    text: "Salvar"
                    onClicked: backend.saveAdvanced(relaysBox.text, secretField.text)
                }
            }
        }
    }

    Card {
        width: page.contentW
        height: acCol.implicitHeight + 40
        Column {
            id: acCol
            width: parent.width
            spacing: 8
            Text {
                text: "E o anti-cheat?"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: "O Tidewell não toca no jogo: não lê nem altera a memória dele e não injeta nada no processo. Só os pacotes de rede dos jogos que você colocou na lista são redirecionados pelo relay — o mesmo que acontece quando sua operadora escolhe outra rota."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
        }
    }
}

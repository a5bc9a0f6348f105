import QtQuick
import QtQuick.Controls.Basic as C
import tw

// Preferences, relay region, advanced relay settings and the anti-cheat note.
PageBase {
    id: page
    objectName: "accountPage"
    property bool advancedOpen: false

    PageHeader {
        title: "Conta"
    }

    ProfileCard {
        visible: Backend.accountAvailable
        width: page.contentW
    }
    ProofCard {
        visible: Backend.accountAvailable
        width: page.contentW
    }

    SectionTitle { text: "Preferências" }
    Card {
        width: page.contentW
        height: prefCol.implicitHeight + 40
        Column {
            id: prefCol
            width: parent.width
            TweakRow {
                width: prefCol.width
                objectName: "pref_autostart"
                title: Backend.autostartTitle
                description: "Abre minimizado na bandeja quando você entra no computador."
                checked: Backend.autostart
                onToggled: on => Backend.setAutostart(on)
            }
            TweakRow {
                width: prefCol.width
                objectName: "pref_autoBoost"
                title: "Boost automático"
                description: "Liga sozinho quando seu jogo abre."
                checked: Backend.autoBoost
                onToggled: on => Backend.setAutoBoost(on)
            }
            TweakRow {
                width: prefCol.width
                objectName: "pref_hud"
                title: "HUD em jogo"
                description: "Ping, perda e FPS por cima do jogo."
                checked: Backend.hud
                onToggled: on => Backend.setHud(on)
            }
            TweakRow {
                width: prefCol.width
                objectName: "pref_tcpBoost"
                title: "Otimizar TCP também"
                description: "Leva as conexões TCP do jogo pelo relay."
                checked: Backend.tcpBoost
                onToggled: on => Backend.setTcpBoost(on)
            }
            TweakRow {
                width: prefCol.width
                objectName: "pref_liteMode"
                title: "Modo leve"
                description: "Desliga os efeitos de fundo — ideal para PCs mais modestos."
                checked: Backend.liteMode
                onToggled: on => Backend.setLiteFx(on)
            }
            TweakRow {
                width: prefCol.width
                objectName: "pref_sendReports"
                title: "Relatórios de erro"
                description: "Envia avisos e travamentos, com as últimas linhas do log, para corrigirmos bugs."
                checked: Backend.sendReports
                onToggled: on => Backend.setSendReports(on)
            }
            TweakRow {
                width: prefCol.width
                objectName: "pref_autoUpdate"
                title: "Atualizações automáticas"
                description: "Baixa a versão nova e instala quando o app está parado."
                checked: Backend.autoUpdate
                onToggled: on => Backend.setAutoUpdate(on)
            }
        }
    }

    Card {
        objectName: "regionCard"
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
                options: Backend.regions
                current: Backend.region
                onPicked: value => Backend.setRegion(value)
            }
        }
    }

    Card {
        objectName: "advancedCard"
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
                            relaysBox.text = Backend.relaysText
                            secretField.text = Backend.secret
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
                Text {
                    text: "Chave da conta"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                Row {
                    spacing: 8
                    Field {
                        id: secretField
                        objectName: "secretField"
                        width: 360
                        placeholderText: "Chave da conta"
                        // A secret: hidden unless the user asks to see it.
                        echoMode: showSecret.on ? TextInput.Normal : TextInput.Password
                    }
                    MiniButton {
                        id: showSecret
                        objectName: "showSecret"
                        property bool on: false
                        anchors.verticalCenter: parent.verticalCenter
                        text: on ? "ocultar" : "mostrar"
                        onClicked: on = !on
                    }
                }
                GradientButton {
                    objectName: "saveAdvanced"
                    text: "Salvar"
                    onClicked: Backend.saveAdvanced(relaysBox.text, secretField.text)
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

    MiniButton {
        objectName: "deleteAccount"
        visible: Backend.accountAvailable
        text: "Excluir minha conta"
        tint: Theme.bad
        onClicked: deleteConfirm.open()
    }

    ConfirmSheet {
        id: deleteConfirm
        objectName: "deleteAccountConfirm"
        parent: page.Window.contentItem
        question: "Excluir sua conta?"
        detail: "Seu perfil, suas conquistas e o histórico guardado no servidor são apagados. Não dá para desfazer."
        confirmText: "Excluir"
        onAccepted: Backend.deleteAccount()
    }
}

import QtQuick
import tw

// Covers the window while nobody is logged in: sign in, create an account,
// or recover the password with a code sent by e-mail.
Rectangle {
    id: login
    objectName: "loginPage"
    color: Theme.bg
    radius: 16
    // "entrar", "criar", "esqueci" (ask for a code), "codigo" (code and new password)
    property string mode: "entrar"
    // The form the last error belongs to: switching to another form does
    // not carry it along.
    property string errorFor: "entrar"
    MouseArea { anchors.fill: parent }

    Column {
        anchors.centerIn: parent
        width: 340
        spacing: 12
        Enso {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tidewell"
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: 32
            font.bold: true
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Text {
                text: "Menos ping."
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 18
            }
            Text {
                text: "Mais jogo."
                color: Theme.accent
                font.family: Theme.font
                font.pixelSize: 18
                font.bold: true
            }
        }
        Item { width: 1; height: 6 }
        Field {
            id: emailField
            objectName: "loginEmail"
            width: parent.width
            placeholderText: "Email"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        }
        Field {
            id: passwordField
            objectName: "loginPassword"
            visible: login.mode === "entrar" || login.mode === "criar"
            width: parent.width
            placeholderText: "Senha"
            echoMode: TextInput.Password
            onAccepted: submit.clicked()
        }
        Field {
            id: refField
            objectName: "loginRef"
            visible: login.mode === "criar"
            width: parent.width
            placeholderText: "Código de convite (opcional)"
        }
        Field {
            id: codeField
            objectName: "resetCode"
            visible: login.mode === "codigo"
            width: parent.width
            placeholderText: "Código de 6 dígitos"
            maximumLength: 6
            inputMethodHints: Qt.ImhDigitsOnly
        }
        Field {
            id: newPasswordField
            objectName: "resetPassword"
            visible: login.mode === "codigo"
            width: parent.width
            placeholderText: "Nova senha (8 caracteres ou mais)"
            echoMode: TextInput.Password
        }
        Text {
            objectName: "loginError"
            visible: text !== "" && login.mode === login.errorFor
            width: parent.width
            wrapMode: Text.WordWrap
            text: Backend.authError
            color: Theme.bad
            font.family: Theme.font
            font.pixelSize: 13
        }
        GradientButton {
            id: submit
            objectName: "loginSubmit"
            width: parent.width
            busy: Backend.authBusy
            text: login.mode === "entrar" ? "Entrar"
                : login.mode === "criar" ? "Criar conta"
                : login.mode === "esqueci" ? "Mandar código" : "Redefinir senha"
            onClicked: {
                if (Backend.authBusy)
                    return
                if (login.mode === "entrar")
                    Backend.login(emailField.text, passwordField.text)
                else if (login.mode === "criar")
                    Backend.registerAcc(emailField.text, passwordField.text, refField.text)
                else if (login.mode === "esqueci") {
                    Backend.forgotPass(emailField.text)
                    login.mode = "codigo"
                } else {
                    Backend.resetPass(emailField.text, codeField.text, newPasswordField.text)
                    login.mode = "entrar"
                }
                login.errorFor = login.mode
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 16
            MiniButton {
                objectName: "loginToRegister"
                visible: login.mode === "entrar"
                text: "Criar conta"
                onClicked: login.mode = "criar"
            }
            MiniButton {
                objectName: "loginToForgot"
                visible: login.mode === "entrar"
                text: "Esqueci a senha"
                onClicked: login.mode = "esqueci"
            }
            MiniButton {
                objectName: "resendCode"
                visible: login.mode === "codigo"
                text: "Mandar código de novo · vale por 10 min"
                onClicked: Backend.forgotPass(emailField.text)
            }
            MiniButton {
                objectName: "loginToLogin"
                visible: login.mode !== "entrar"
                text: "Já tenho conta"
                onClicked: login.mode = "entrar"
            }
        }
    }
}
